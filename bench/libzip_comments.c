/* A libzip peer: reads the archive comment and every file comment of each *.zip in DIR.
 *
 * Usage: libzip_comments DIR   (built only where libzip's header is installed) */
#define _GNU_SOURCE
#include <zip.h>

#include "search.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: libzip_comments DIR\n");
    return 2;
  }
  struct found* list;
  size_t count = find_archives(argv[1], &list);
  int failures = 0;
  for (size_t i = 0; i < count; ++i) {
    int error = 0;
    zip_t* za = zip_open(list[i].name, ZIP_RDONLY, &error);
    if (!za) {
      ++failures;
      continue;
    }
    int length = 0;
    unsigned long total = 0;
    if (zip_get_archive_comment(za, &length, ZIP_FL_ENC_RAW)) total += (unsigned long)length;
    zip_int64_t entries = zip_get_num_entries(za, 0);
    for (zip_int64_t e = 0; e < entries; ++e) {
      zip_uint32_t fileLength = 0;
      if (zip_file_get_comment(za, (zip_uint64_t)e, &fileLength, ZIP_FL_ENC_RAW))
        total += fileLength;
    }
    zip_discard(za);
    printf("%s: %lld entries, %lu comment bytes\n", list[i].name, (long long)entries, total);
  }
  return failures ? 1 : 0;
}
