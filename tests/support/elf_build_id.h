// The GNU build-id of an ELF file as it stands on disk, read by the tests
// independently of the library and the crash reader, to check what they say.
#ifndef VORN_TEST_SUPPORT_ELF_BUILD_ID_H
#define VORN_TEST_SUPPORT_ELF_BUILD_ID_H

#include <elf.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>

namespace vorn_test {

// The build-id in lower-case hex, "none" for a file without one, or
// "unreadable". desc_offset, if given, receives the id's offset in the file.
inline std::string elf_build_id(const std::string &path, size_t *desc_offset = nullptr) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < sizeof(Elf64_Ehdr)) return "unreadable";
  Elf64_Ehdr eh;
  memcpy(&eh, bytes.data(), sizeof eh);
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    const size_t at = eh.e_phoff + i * eh.e_phentsize;
    if (at + sizeof ph > bytes.size()) break;
    memcpy(&ph, bytes.data() + at, sizeof ph);
    if (ph.p_type != PT_NOTE) continue;
    for (size_t n = ph.p_offset; n + sizeof(Elf64_Nhdr) <= ph.p_offset + ph.p_filesz;) {
      Elf64_Nhdr nh;
      memcpy(&nh, bytes.data() + n, sizeof nh);
      const size_t name = n + sizeof nh;
      const size_t desc = name + ((nh.n_namesz + 3) & ~3U);
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 &&
          bytes.compare(name, 4, std::string("GNU\0", 4)) == 0) {
        if (desc_offset != nullptr) *desc_offset = desc;
        std::string hex;
        for (size_t k = 0; k < nh.n_descsz; ++k) {
          char two[3];
          snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(bytes[desc + k]));
          hex += two;
        }
        return hex;
      }
      n = desc + ((nh.n_descsz + 3) & ~3U);
    }
  }
  return "none";
}

}  // namespace vorn_test

#endif  // VORN_TEST_SUPPORT_ELF_BUILD_ID_H
