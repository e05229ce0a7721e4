// The same host in C++: the headers must serve a C++ translation unit as is.
// Apart from vorn-host: built outside the tree, against the installed package.
#include <string>

#include <vorn_frame.h>
#include <vorn_log.h>

int main(int argc, char **argv)
{
    if (argc < 2 || vorn_frame_main() != 0)
        return 1;
    const std::string word = argv[1];
    vorn_log_write(VORN_LOG_INFO, "consumer %s", word.c_str());
    vorn_log_flush(vorn_log_get());
    return 0;
}
