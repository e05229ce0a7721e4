/* A program that knows nothing of vorn and faults on an empty argument list:
 * the crash that the README shows vorn-run catching. scripts/sample_output.sh
 * runs it. */
#include <stdio.h>

static int first_digit(const char *text)
{
    return text[0] - '0';
}

int main(int argc, char **argv)
{
    printf("%d\n", first_digit(argv[1]));
    return argc > 1 ? 0 : 1;
}
