#include "bundle.h"

// Debian's minizip (its static library, over zlib's): the launcher carries no shared library.
#include <minizip/unzip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform.h"
#include "settings/orders.h"

// Laid out by the generated payload source: a 16-byte tag, the archive's length as a 64-bit
// little-endian number, then the archive. The length field lets a tool swap the archive of a
// built launcher for a smaller one without relinking (the tests do that to carry hostile archives).
extern "C" const unsigned char vantle_payload[];
extern "C" const unsigned char vantle_payload_end[];

namespace vantle::launcher {

namespace {

constexpr size_t TAG_SIZE = 16;
constexpr size_t HEADER_SIZE = TAG_SIZE + 8;
constexpr size_t MANIFEST_LIMIT = 1 << 20;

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

// A path cleaned lexically, without a trailing separator. The path goes in and comes out as UTF-8
// (a plain std::string would be taken in the local code page on Windows).
std::string cleanPath(const std::string& path) {
  std::u8string cleaned =
      std::filesystem::path(std::u8string(path.begin(), path.end())).lexically_normal().u8string();
  std::string out(cleaned.begin(), cleaned.end());
  while (out.size() > 1 && out.back() == platform::SEPARATOR) out.pop_back();
  return out;
}

// minizip reads the archive through these callbacks, straight from the launcher's own data.
struct MemoryArchive {
  std::string_view bytes;
  uint64_t at = 0;
};

voidpf memOpen(voidpf opaque, const void*, int) {
  return opaque;
}
uLong memRead(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* m = static_cast<MemoryArchive*>(stream);
  uint64_t n = std::min<uint64_t>(size, m->bytes.size() - m->at);
  std::memcpy(buffer, m->bytes.data() + m->at, n);
  m->at += n;
  return static_cast<uLong>(n);
}
uLong memWrite(voidpf, voidpf, const void*, uLong) {
  return 0;
}
ZPOS64_T memTell(voidpf, voidpf stream) {
  return static_cast<MemoryArchive*>(stream)->at;
}
long memSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* m = static_cast<MemoryArchive*>(stream);
  uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET   ? 0
                  : origin == ZLIB_FILEFUNC_SEEK_CUR ? m->at
                                                     : m->bytes.size();
  if (offset > m->bytes.size() - std::min<uint64_t>(base, m->bytes.size())) return -1;
  m->at = base + offset;
  return 0;
}
int memClose(voidpf, voidpf) {
  return 0;
}
int memError(voidpf, voidpf) {
  return 0;
}

std::string zipReason(int code) {
  switch (code) {
    case UNZ_BADZIPFILE:
      return "not a zip archive or a damaged one";
    case UNZ_CRCERROR:
      return "checksum mismatch";
    case UNZ_PARAMERROR:
    case UNZ_INTERNALERROR:
      return "internal error of the zip reader";
    case Z_DATA_ERROR:
      return "damaged compressed data";
    case Z_MEM_ERROR:
      return "out of memory";
    default:
      return "zip reader error " + std::to_string(code);
  }
}

struct EntryInfo {
  std::string name;
  bool folder = false;
  uint64_t size = 0;
};

EntryInfo currentEntry(unzFile archive) {
  unz_file_info64 info{};
  int rc = unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rc != UNZ_OK) throw Failure("cannot read the carried archive: " + zipReason(rc));
  EntryInfo entry;
  entry.name.resize(info.size_filename);
  rc = unzGetCurrentFileInfo64(archive, &info, entry.name.data(), info.size_filename, nullptr, 0, nullptr, 0);
  if (rc != UNZ_OK) throw Failure("cannot read the carried archive: " + zipReason(rc));
  entry.size = info.uncompressed_size;
  const unsigned system = info.version >> 8;
  if (!entry.name.empty() && isSeparator(entry.name.back()))
    entry.folder = true;
  else if (system == 3)  // Unix: the mode is in the high half
    entry.folder = ((info.external_fa >> 16) & 0170000) == 0040000;
  else if (system == 0 || system == 10 || system == 14)  // MS-DOS, NTFS, VFAT
    entry.folder = (info.external_fa & 0x10) != 0;
  return entry;
}

void unpackFile(unzFile archive, const EntryInfo& entry, const std::string& target) {
  size_t cut = target.rfind(platform::SEPARATOR);
  if (cut != std::string::npos && cut > 0) platform::makeFolders(target.substr(0, cut));
  int rc = unzOpenCurrentFile(archive);
  if (rc != UNZ_OK) throw Failure("cannot open " + entry.name + " in the carried archive: " + zipReason(rc));
  // The programs of the carried application (its bin folder) are made runnable; the entries' own
  // permission bits play no part.
  bool executable = cleanEntryName(entry.name).rfind("bin/", 0) == 0;
  try {
    platform::NewFile out(target, executable);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      int n = unzReadCurrentFile(archive, buffer.data(), static_cast<unsigned>(buffer.size()));
      if (n < 0) throw Failure("cannot unpack " + entry.name + ": " + zipReason(n));
      if (n == 0) break;
      out.write(buffer.data(), static_cast<size_t>(n));
    }
    // Closing checks the entry's checksum.
    rc = unzCloseCurrentFile(archive);
    if (rc != UNZ_OK) throw Failure("cannot unpack " + entry.name + ": " + zipReason(rc));
    out.commit();
  } catch (...) {
    unzCloseCurrentFile(archive);
    throw;
  }
}

// Every listed file is there as a regular file of its listed size (the marker among them).
bool matchesManifest(const std::string& root) {
  auto text = platform::readOwnFile(joinPath(root, "/" + std::string(MANIFEST)), MANIFEST_LIMIT);
  if (!text) return false;
  bool markerListed = false;
  size_t at = 0;
  while (at < text->size()) {
    size_t eol = text->find('\n', at);
    if (eol == std::string::npos) return false;  // cut short
    std::string_view line(text->data() + at, eol - at);
    at = eol + 1;
    size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0) return false;
    uint64_t size = 0;
    for (char c : line.substr(0, space)) {
      if (c < '0' || c > '9') return false;
      size = size * 10 + static_cast<uint64_t>(c - '0');
    }
    std::string name(line.substr(space + 1));
    if (cleanEntryName(name) != name || name == "." || name.rfind("../", 0) == 0) return false;
    if (name == std::string(MARKER) + std::string(platform::EXE_SUFFIX)) markerListed = true;
    auto actual = platform::regularFileSize(joinPath(root, "/" + name));
    if (!actual || *actual != size) return false;
  }
  return markerListed;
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
  // Another user's folder would let them link the log to any file of this user.
  if (!platform::isOwnFolder(folder)) return {};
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

bool installIsComplete(const std::string& root) {
  return platform::isFile(markerPath(root)) && matchesManifest(root);
}

std::string unpackArchive(const std::string& root, std::string_view archiveBytes) {
  platform::removeTree(root);
  platform::makeFolders(root);

  MemoryArchive memory{archiveBytes};
  zlib_filefunc64_def io{memOpen, memRead, memWrite, memTell, memSeek, memClose, memError, &memory};
  std::unique_ptr<void, int (*)(unzFile)> archive(unzOpen2_64("carried", &io), unzClose);
  if (!archive) throw Failure("cannot read the carried archive: not a zip archive or a damaged one");

  const std::string base = cleanPath(root);
  const std::string prefix = base + platform::SEPARATOR;
  std::string manifest;
  for (int rc = unzGoToFirstFile(archive.get()); rc != UNZ_END_OF_LIST_OF_FILE;
       rc = unzGoToNextFile(archive.get())) {
    if (rc != UNZ_OK) throw Failure("cannot read the carried archive: " + zipReason(rc));
    EntryInfo entry = currentEntry(archive.get());
    const std::string& name = entry.name;
    std::string cleaned = cleanEntryName(name);
    if (cleaned == "." || cleaned == ".." || cleaned.rfind("../", 0) == 0 || hasDrive(name) ||
        (!name.empty() && isSeparator(name.front())))
      throw Failure("invalid bundled path: " + name);
    std::string target = cleanPath(joinPath(base, "/" + cleaned));
    std::string tested = entry.folder ? target + platform::SEPARATOR : target;
    if (tested.rfind(prefix, 0) != 0 && target != base)
      throw Failure("bundled path escapes install root: " + name);
    if (entry.folder) {
      platform::makeFolders(target);
      continue;
    }
    unpackFile(archive.get(), entry, target);
    manifest += std::to_string(entry.size) + " " + cleaned + "\n";
  }
  if (!platform::isFile(markerPath(root)))
    throw Failure("bundled Vantle payload did not contain " + joinPath("", MARKER) +
                  std::string(platform::EXE_SUFFIX));
  platform::NewFile list(joinPath(root, "/" + std::string(MANIFEST)), false);
  list.write(manifest.data(), manifest.size());
  list.commit();
  return root;
}

std::string ensureBundledApp(const std::string& root, std::string_view archiveBytes) {
  // The install root and the folders above it up to Vantle's own are used only when they are this
  // user's and nobody else may write to them: another user's planted copy is never run.
  const std::string app = cleanPath(root + platform::SEPARATOR + "..");
  platform::makeFolders(app);
  platform::requireOwnFolder(cleanPath(app + platform::SEPARATOR + ".."));
  platform::requireOwnFolder(app);
  const bool existed = platform::isFolder(root);
  if (existed) {
    platform::requireOwnFolder(root);
    if (installIsComplete(root)) return root;
  }
  // A damaged install (a file missing or cut short, no list of files) is unpacked afresh once; when
  // even that fails, only the user can clear what stands in the way.
  try {
    unpackArchive(root, archiveBytes);
    if (!installIsComplete(root))
      throw Failure("the unpacked files in " + root + " do not match the carried archive");
  } catch (const Failure& e) {
    if (!existed) throw;
    throw Failure(std::string(e.what()) + "\n\n" + deleteHint(root));
  }
  return root;
}

std::string deleteHint(const std::string& root) {
  return "Delete the folder " + root + " and open Vantle again.";
}

std::string ensureBundledApp() {
  return ensureBundledApp(installRoot(), carriedArchive());
}

}  // namespace vantle::launcher
