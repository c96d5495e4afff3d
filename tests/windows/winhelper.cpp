// A small Windows program the end-to-end tests use to do what Python cannot do portably
// to a file under Windows or Wine: set DOS attributes, hold a file open with share mode 0,
// and read the file times exactly as Win32 gives them.
//
//   winhelper attrib PATH FLAGS   FLAGS of the letters R H S A (empty: normal); prints nothing
//   winhelper hold PATH           opens PATH with share mode 0, prints "held", waits for the
//                                 end of standard input, then closes it
//   winhelper times PATH          prints the last write and last access FILETIME as two
//                                 decimal counts of 100 ns ticks
//   winhelper link PATH TARGET    makes PATH a symbolic link (a reparse point) to the file
//                                 TARGET; exit code 3 when the system made no reparse point
// Exit code 0 on success; otherwise 2 and the Win32 error code on standard error.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "winhelper: %s failed: %lu\n", what, GetLastError());
  return 2;
}

uint64_t Ticks(const FILETIME& time) {
  return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

int SetAttributes(const char* path, const char* flags) {
  DWORD attributes = 0;
  for (const char* c = flags; *c != '\0'; ++c) {
    switch (*c) {
      case 'R':
        attributes |= FILE_ATTRIBUTE_READONLY;
        break;
      case 'H':
        attributes |= FILE_ATTRIBUTE_HIDDEN;
        break;
      case 'S':
        attributes |= FILE_ATTRIBUTE_SYSTEM;
        break;
      case 'A':
        attributes |= FILE_ATTRIBUTE_ARCHIVE;
        break;
      default:
        std::fprintf(stderr, "winhelper: unknown attribute %c\n", *c);
        return 2;
    }
  }
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileAttributesA(path, attributes) ? 0 : Fail("SetFileAttributesA");
}

int Hold(const char* path) {
  // Reading is enough to shut everyone else out with share mode 0, and it works on a
  // read-only file too.
  HANDLE file =
      CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail("CreateFileA");
  std::printf("held\n");
  std::fflush(stdout);
  char byte;
  DWORD got = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(in, &byte, 1, &got, nullptr) && got != 0) {
  }
  CloseHandle(file);
  return 0;
}

int Times(const char* path) {
  HANDLE file = CreateFileA(path, FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail("CreateFileA");
  FILETIME written, accessed;
  BOOL ok = GetFileTime(file, nullptr, &accessed, &written);
  CloseHandle(file);
  if (!ok) return Fail("GetFileTime");
  std::printf("%llu %llu\n", static_cast<unsigned long long>(Ticks(written)),
              static_cast<unsigned long long>(Ticks(accessed)));
  return 0;
}

int Link(const char* path, const char* target) {
  constexpr DWORD Unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!CreateSymbolicLinkA(path, target, Unprivileged) && !CreateSymbolicLinkA(path, target, 0)) {
    return Fail("CreateSymbolicLinkA");
  }
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    std::fprintf(stderr, "no reparse point was made at %s\n", path);
    return 3;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "attrib") == 0) return SetAttributes(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return Hold(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "times") == 0) return Times(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "link") == 0) return Link(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: winhelper attrib PATH FLAGS | hold PATH | times PATH | link PATH TARGET\n");
  return 2;
}
