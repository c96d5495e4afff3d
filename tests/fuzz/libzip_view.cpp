#include "libzip_view.h"

#include <algorithm>
#include <cstring>

#include "fuzz_host.h"

#ifdef PELMORIX_FUZZ_LIBZIP
#include <zip.h>
#endif

namespace pelmorix::fuzz {

bool InRun(uint8_t c) { return (c < 0x18 || c == 0x19 || (c >= 0x1C && c <= 0x1F) || c == 0x7F); }

bool HoldsIntroducer(const uint8_t* text, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (text[i] != 0x1B) continue;
    size_t j = i + 1;
    while (j < n && InRun(text[j])) ++j;
    if (j < n && text[j] == '[') return true;
  }
  return false;
}

bool EndsUnfinished(const uint8_t* text, size_t n) {
  size_t j = n;
  while (j > 0 && InRun(text[j - 1])) --j;
  return j > 0 && text[j - 1] == 0x1B;
}

void CheckWithLibzip(const std::vector<uint8_t>& archive) {
#ifdef PELMORIX_FUZZ_LIBZIP
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) Fail("libzip could not take the buffer");
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (za == nullptr) {
    zip_source_free(source);
    return;  // libzip shows nothing of it
  }
  auto check = [](const char* text, size_t n, const char* what, long long index) {
    if (text == nullptr) return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    if (HoldsIntroducer(bytes, n) || EndsUnfinished(bytes, n)) {
      Fail("libzip shows an introducer in the %s %lld after a clean report", what, index);
    }
  };
  for (zip_flags_t flags : {zip_flags_t{0}, zip_flags_t{ZIP_FL_ENC_RAW}}) {
    int length = 0;
    const char* comment = zip_get_archive_comment(za, &length, flags);
    check(comment, static_cast<size_t>(std::max(length, 0)), "archive comment", -1);
    zip_int64_t entries = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < entries; ++i) {
      zip_uint32_t n = 0;
      const char* text = zip_file_get_comment(za, static_cast<zip_uint64_t>(i), &n, flags);
      check(text, n, "file comment", i);
      // Readers print names raw: none may hold ESC after a report other than bad.
      const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), flags);
      if (name != nullptr && std::strchr(name, 0x1B) != nullptr) {
        Fail("libzip shows ESC in the name of entry %lld after a clean report",
             static_cast<long long>(i));
      }
    }
  }
  zip_discard(za);
#else
  (void)archive;
#endif
}

}  // namespace pelmorix::fuzz
