/* Prints the comments libzip gives for an archive, one per line, as hex so that any byte
 * survives: "A" for the archive comment, "F<index>" for a file comment as libzip chooses it
 * (its UTF-8 extra field when that applies), "R<index>" for the raw file comment.
 * Exits 2 when libzip does not open the archive. */
#include <stdio.h>
#include <zip.h>

static void put(const char *tag, zip_int64_t index, const char *text, zip_uint32_t length) {
  zip_uint32_t i;
  if (index < 0) {
    printf("%s ", tag);
  } else {
    printf("%s%lld ", tag, (long long)index);
  }
  for (i = 0; text != NULL && i < length; ++i) printf("%02x", (unsigned char)text[i]);
  printf("\n");
}

int main(int argc, char **argv) {
  int error = 0;
  zip_t *archive;
  zip_int64_t count, i;
  int length = 0;
  const char *comment;
  if (argc != 2) {
    fprintf(stderr, "usage: libzip_comments archive\n");
    return 64;
  }
  archive = zip_open(argv[1], ZIP_RDONLY, &error);
  if (archive == NULL) {
    printf("open failed %d\n", error);
    return 2;
  }
  comment = zip_get_archive_comment(archive, &length, 0);
  put("A", -1, comment, (zip_uint32_t)(length < 0 ? 0 : length));
  count = zip_get_num_entries(archive, 0);
  for (i = 0; i < count; ++i) {
    zip_uint32_t n = 0;
    comment = zip_file_get_comment(archive, (zip_uint64_t)i, &n, 0);
    put("F", i, comment, n);
    comment = zip_file_get_comment(archive, (zip_uint64_t)i, &n, ZIP_FL_ENC_RAW);
    put("R", i, comment, n);
  }
  zip_discard(archive);
  return 0;
}
