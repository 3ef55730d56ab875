#include "bundle.h"

#include <zip.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "config/orders.h"
#include "platform.h"

// Laid out by the generated payload source: a 16-byte tag, the archive's length as a 64-bit
// little-endian number, then the archive. The length field lets a tool swap the archive of a
// built launcher for a smaller one without relinking (the tests do that to carry hostile archives).
extern "C" const unsigned char vantle_payload[];
extern "C" const unsigned char vantle_payload_end[];

namespace vantle::launcher {

namespace {

constexpr size_t TAG_SIZE = 16;
constexpr size_t HEADER_SIZE = TAG_SIZE + 8;

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

bool hasDrive(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

std::string joinPath(const std::string& root, std::string_view relative) {
  std::string out = root;
  for (char c : relative) out += c == '/' ? platform::SEPARATOR : c;
  return out;
}

// A path cleaned lexically, without a trailing separator.
std::string cleanPath(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == platform::SEPARATOR) out.pop_back();
  return out;
}

std::string zipReason(zip_error_t* error) {
  return zip_error_strerror(error);
}

bool isFolderEntry(zip_t* archive, zip_uint64_t index, std::string_view name) {
  if (!name.empty() && isSeparator(name.back())) return true;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  if (system == ZIP_OPSYS_UNIX) return ((attributes >> 16) & 0170000) == 0040000;  // S_IFDIR
  if (system == ZIP_OPSYS_DOS || system == ZIP_OPSYS_WINDOWS_NTFS || system == ZIP_OPSYS_VFAT)
    return (attributes & 0x10) != 0;
  return false;
}

void unpackFile(zip_t* archive, zip_uint64_t index, const std::string& name, const std::string& target) {
  size_t cut = target.rfind(platform::SEPARATOR);
  if (cut != std::string::npos && cut > 0) platform::makeFolders(target.substr(0, cut));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry(zip_fopen_index(archive, index, 0), zip_fclose);
  if (!entry)
    throw Failure("cannot open " + name + " in the carried archive: " + zipReason(zip_get_error(archive)));
  // The programs of the carried application (its bin folder) are made runnable; the entries' own
  // permission bits play no part.
  bool executable = cleanEntryName(name).rfind("bin/", 0) == 0;
  platform::NewFile out(target, executable);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) throw Failure("cannot unpack " + name + ": " + zipReason(zip_file_get_error(entry.get())));
    if (n == 0) break;
    out.write(buffer.data(), static_cast<size_t>(n));
  }
  out.commit();
}

}  // namespace

std::string_view carriedArchive() {
  size_t capacity = static_cast<size_t>(vantle_payload_end - vantle_payload);
  if (capacity < HEADER_SIZE) throw Failure("the carried archive is damaged");
  uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = (length << 8) | vantle_payload[TAG_SIZE + i];
  if (length > capacity - HEADER_SIZE) throw Failure("the carried archive is damaged");
  return {reinterpret_cast<const char*>(vantle_payload) + HEADER_SIZE, static_cast<size_t>(length)};
}

std::string vantleFolder() {
  std::string base = platform::dataBaseFolder();
  if (base.empty()) return {};
  return joinPath(base, "/Vantle");
}

std::string installRoot() {
  std::string folder = vantleFolder();
  if (folder.empty()) throw Failure("cannot find the per-user data folder (HOME is not set)");
  return joinPath(folder, "/App/" + std::string(config::VERSION));
}

std::string markerPath(const std::string& root) {
  return joinPath(root, "/" + std::string(MARKER)) + std::string(platform::EXE_SUFFIX);
}

std::string logPath() {
  std::string folder = vantleFolder();
  if (folder.empty()) return {};
  try {
    platform::makeFolders(folder);
  } catch (const Failure&) {
  }
  return joinPath(folder, "/vantle.log");
}

std::string cleanEntryName(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < name.size()) {
    size_t j = i;
    while (j < name.size() && !isSeparator(name[j])) ++j;
    std::string_view part = name.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return ".";
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::string ensureBundledApp(const std::string& root, std::string_view archiveBytes) {
  if (platform::isFile(markerPath(root))) return root;
  platform::removeTree(root);
  platform::makeFolders(root);

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archiveBytes.data(), archiveBytes.size(), 0, &error);
  zip_t* opened = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!opened) {
    std::string why = zipReason(&error);
    zip_error_fini(&error);
    if (source) zip_source_free(source);
    throw Failure("cannot read the carried archive: " + why);
  }
  zip_error_fini(&error);
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive(opened, zip_discard);

  const std::string base = cleanPath(root);
  const std::string prefix = base + platform::SEPARATOR;
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* raw = zip_get_name(archive.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
    if (!raw) throw Failure("cannot read the carried archive: " + zipReason(zip_get_error(archive.get())));
    std::string name = raw;
    std::string cleaned = cleanEntryName(name);
    if (cleaned == "." || cleaned == ".." || cleaned.rfind("../", 0) == 0 || hasDrive(name) ||
        (!name.empty() && isSeparator(name.front())))
      throw Failure("invalid bundled path: " + name);
    bool folder = isFolderEntry(archive.get(), static_cast<zip_uint64_t>(index), name);
    std::string target = cleanPath(joinPath(base, "/" + cleaned));
    std::string tested = folder ? target + platform::SEPARATOR : target;
    if (tested.rfind(prefix, 0) != 0 && target != base)
      throw Failure("bundled path escapes install root: " + name);
    if (folder) {
      platform::makeFolders(target);
      continue;
    }
    unpackFile(archive.get(), static_cast<zip_uint64_t>(index), name, target);
  }
  if (!platform::isFile(markerPath(root)))
    throw Failure("bundled Vantle payload did not contain " + std::string(MARKER));
  return root;
}

std::string ensureBundledApp() {
  return ensureBundledApp(installRoot(), carriedArchive());
}

}  // namespace vantle::launcher
