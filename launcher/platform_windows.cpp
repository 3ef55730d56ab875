// Windows platform layer of the launcher: the per-user local application data folder, Win32 files
// with their owners and access lists, Winsock, CreateProcessW and MessageBoxW.
//
// Texts cross into this file as UTF-8 and become UTF-16 only here (wide / narrow). Absolute paths
// reach the file system in their extended form ("\\?\C:\..."), so that Windows neither strips
// trailing dots and spaces from a name nor maps device names: an archive entry "a../x" or ".. /x"
// stays the name that the containment check saw.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <iphlpapi.h>

#include <filesystem>
#include <map>
#include <memory>

#include "platform.h"

namespace vantle::launcher::platform {

namespace {

constexpr DWORD MB_ERROR_STYLE = 16;  // MB_ICONERROR, a single OK button
constexpr DWORD MB_INFO_STYLE = 64;   // MB_ICONINFORMATION
// CREATE_NO_WINDOW keeps a console program from getting a console window. DETACHED_PROCESS also
// keeps the child off the launcher's own console.
constexpr DWORD HIDDEN_FLAGS = CREATE_NO_WINDOW;
constexpr DWORD DETACHED_FLAGS = CREATE_NO_WINDOW | DETACHED_PROCESS;

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  // Two calls: the first, with no buffer, measures the result and the second fills it. Empty input
  // returns early, because a call with a length of zero reports failure.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  // The same two-call pattern, from UTF-16 back to UTF-8.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

// The system's wording of an error, without the final line break.
std::string reason(DWORD err) {
  wchar_t* buffer = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER has the system allocate the text, which must be freed with
  // LocalFree.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      err, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n ? std::wstring(buffer, n) : L"";
  if (buffer) ::LocalFree(buffer);
  // Trailing CR, LF, spaces and dots are trimmed so the wording fits after "what: ". For example,
  // "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() &&
         (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  // A code the system has no wording for still yields a text, such as "system error 1234".
  if (text.empty()) return "system error " + std::to_string(err);
  return narrow(text);
}

[[noreturn]] void fail(const std::string& what, DWORD err) {
  throw Failure(what + ": " + reason(err));
}

bool isSlash(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool hasDrive(std::wstring_view p) {
  return p.size() >= 2 && p[1] == L':' && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z'));
}

// "C:\..." or "\\server\share\...".
bool isAbsolute(std::wstring_view p) {
  // Drive-relative "C:x" and root-relative "\x" are not absolute, so pathFolders and the
  // environment helpers reject them.
  return (hasDrive(p) && p.size() >= 3 && isSlash(p[2])) || (p.size() >= 2 && isSlash(p[0]) && isSlash(p[1]));
}

// The form in which a path is handed to the file system.
std::wstring fsPath(const std::string& path) {
  std::wstring w = wide(path);
  // Paths already in extended form, and relative paths, are handed over unchanged.
  if (w.rfind(L"\\\\?\\", 0) == 0 || !isAbsolute(w)) return w;
  // Windows does not parse extended paths any further, so "..", "." and "/" are resolved here
  // first. For example, "C:/a/b/../c" becomes "\\?\C:\a\c".
  std::wstring clean = std::filesystem::path(w).lexically_normal().wstring();
  for (auto& c : clean)
    if (c == L'/') c = L'\\';
  if (hasDrive(clean)) return L"\\\\?\\" + clean;
  // "\\srv\share\x" becomes "\\?\UNC\srv\share\x". A third character of '.' or '?' marks a device
  // path or an extended one, left as it is.
  if (clean.size() > 2 && clean[2] != L'.' && clean[2] != L'?') return L"\\\\?\\UNC\\" + clean.substr(2);
  return clean;  // a device path ("\\.\...") as it is
}

// Owns one HANDLE and closes it when destroyed; copies are forbidden. Both INVALID_HANDLE_VALUE
// and null count as empty, because CreateFileW and OpenProcess report failure in these two
// different ways.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(h);
  }
  bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  HANDLE release() {
    HANDLE out = h;
    h = INVALID_HANDLE_VALUE;
    return out;
  }
};

// Other openers are not blocked, not even from deleting or renaming the entry while this handle is
// open.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens an entry itself, never what a reparse point leads to; folders too.
HANDLE openEntry(const std::string& path, DWORD access, DWORD disposition = OPEN_EXISTING,
                 SECURITY_ATTRIBUTES* sa = nullptr) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself, so isLink can then refuse it.
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder at all.
  return ::CreateFileW(fsPath(path).c_str(), access, SHARE_ALL, sa, disposition,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Opens what the path leads to, links followed.
HANDLE openTarget(const std::string& path) {
  // Without the reparse-point flag, links and junctions are followed to what they lead to.
  return ::CreateFileW(fsPath(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::optional<BY_HANDLE_FILE_INFORMATION> infoOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
  return info;
}

bool isLink(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
bool isDir(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The user this process runs as, as a security identifier.
PSID currentUser() {
  // The token's user is read once and kept for the life of the process, and the returned SID
  // points into that buffer. The first GetTokenInformation call fails on purpose and reports the
  // size needed.
  static std::vector<unsigned char> buffer = [] {
    std::vector<unsigned char> out;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    out.resize(size);
    if (!size || !::GetTokenInformation(token, TokenUser, out.data(), size, &size)) out.clear();
    ::CloseHandle(token);
    return out;
  }();
  // If the token cannot be read, there is no SID, and trusted then accepts only the well-known
  // groups.
  if (buffer.empty()) return nullptr;
  return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  return ::IsWellKnownSid(sid, type) != FALSE;
}

// Who may stand for this user: the user, the system and the administrators (both can change any
// file anyway), and the owner of the entry itself.
bool trusted(PSID sid) {
  PSID me = currentUser();
  // The OWNER RIGHTS SID stands for whoever owns the entry. ownedAndClosed already requires a
  // trusted owner, so rights granted to it reach no one else.
  return (me && ::EqualSid(sid, me)) || isWellKnown(sid, WinLocalSystemSid) ||
         isWellKnown(sid, WinBuiltinAdministratorsSid) || isWellKnown(sid, WinCreatorOwnerRightsSid);
}

// Every right that can change the data, the listing, the name, the access list or the owner. The
// generic bits are included because an entry may store them unmapped.
constexpr ACCESS_MASK WRITE_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE |
                                     WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
constexpr ACCESS_MASK READ_RIGHTS = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

// The entry belongs to this user and no one else may write to it (nor read it, with privateOnly).
bool ownedAndClosed(HANDLE h, bool privateOnly = false) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // GetSecurityInfo needs READ_CONTROL on the handle, which every caller asks for. owner and dacl
  // point into sd.
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  // sd is freed when the function returns, so owner and dacl must not be used past that point.
  std::unique_ptr<void, HLOCAL (*)(HLOCAL)> hold(sd, ::LocalFree);
  if (!owner || !trusted(owner)) return false;
  // An empty list, one with no entries, passes the loop below, because it grants nothing.
  if (!dacl) return false;  // no list at all: everyone may do anything
  const ACCESS_MASK refused = WRITE_RIGHTS | (privateOnly ? READ_RIGHTS : 0);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace))) return false;
    // Inherit-only entries apply to children, not to this entry. Deny entries only take rights
    // away, and audit entries grant none.
    if (ace->AceFlags & INHERIT_ONLY_ACE) continue;
    if (ace->AceType == ACCESS_DENIED_ACE_TYPE || ace->AceType == SYSTEM_AUDIT_ACE_TYPE) continue;
    // Object, callback and conditional entries cannot be read here, so any of them fails the
    // check.
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;  // a kind this check cannot read
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    // An entry fails the check only if it grants a refused right to a SID that is not trusted.
    // With privateOnly, read rights are refused too.
    if ((allowed->Mask & refused) && !trusted(reinterpret_cast<PSID>(&allowed->SidStart))) return false;
  }
  return true;
}

// Clean PATH entries: relative ones (the current folder in disguise) are never used.
std::vector<std::wstring> pathFolders() {
  std::vector<std::wstring> out;
  std::wstring path = wide(env("PATH").value_or(""));
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    // Surrounding quotes are removed before the absolute check. For example,
    // PATH='"C:\Tools";.;C:\bin' gives "C:\Tools" and "C:\bin", and "." is dropped.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (isAbsolute(dir)) out.push_back(dir);
  }
  return out;
}

std::vector<std::wstring> pathExtensions(const std::wstring& name) {
  size_t slash = name.find_last_of(L"\\/");
  // A name whose last part already holds a dot is tried only as it is, with one empty extension.
  if (name.find(L'.', slash == std::wstring::npos ? 0 : slash + 1) != std::wstring::npos) return {L""};
  // Otherwise each PATHEXT entry is tried in order, with this default list when the variable is
  // unset. "git" gives "git.COM", "git.EXE" and so on. Empty entries from ";;" are skipped.
  std::wstring list = wide(env("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD"));
  std::vector<std::wstring> out;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> findIn(const std::wstring& folder, const std::wstring& name) {
  for (const auto& ext : pathExtensions(name)) {
    std::wstring candidate = folder;
    if (!candidate.empty() && !isSlash(candidate.back())) candidate += L'\\';
    candidate += name + ext;
    // isFile follows links and accepts anything that is not a folder. The first extension that
    // matches wins.
    if (isFile(narrow(candidate))) return narrow(candidate);
  }
  return std::nullopt;
}

bool sameFile(const std::string& a, const std::string& b) {
  // Both paths are opened with links followed, then compared by volume serial and file index. Two
  // spellings of the same file, or a link to it, therefore match, and a path that cannot be opened
  // gives false.
  Handle ha(openTarget(a)), hb(openTarget(b));
  if (!ha.valid() || !hb.valid()) return false;
  auto ia = infoOf(ha.h), ib = infoOf(hb.h);
  return ia && ib && ia->dwVolumeSerialNumber == ib->dwVolumeSerialNumber &&
         ia->nFileIndexHigh == ib->nFileIndexHigh && ia->nFileIndexLow == ib->nFileIndexLow;
}

// One argument as the C runtime's command-line parser reads it back.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  // An argument without space, tab, newline, vertical tab or quote is written bare. An empty
  // argument becomes "", so it still counts as one.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are doubled only before a quote, plus one more to escape the quote itself. For
    // example, a\"b is written as "a\\\"b".
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // Backslashes before the closing quote are doubled too, so "C:\dir\" is written as "C:\dir\\".
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& arg : argv) appendQuoted(line, wide(arg));
  return line;
}

std::wstring systemFolder() {
  wchar_t buffer[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH);
  // A fixed fallback is used when the call fails or would need more than MAX_PATH.
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32";
  return std::wstring(buffer, n);
}

// Children started by this launcher, by id, until it ends: their exit codes can be asked for.
std::map<int, HANDLE>& children() {
  // Holds process handles so exitStatus can still read an exit code after the child has ended. No
  // code here closes them or removes entries, so they stay open until the launcher exits.
  static std::map<int, HANDLE> table;
  return table;
}

// Starts a process with the given standard handles (inherited, and nothing else) and flags.
PROCESS_INFORMATION createProcess(const std::wstring& program, const std::wstring& line,
                                  const std::wstring& cwd, const std::wstring* envBlock, DWORD flags,
                                  std::vector<HANDLE> inherit, HANDLE in, HANDLE out, HANDLE err,
                                  DWORD& error) {
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  // SW_HIDE asks graphical programs to start hidden. The standard handles are set only when at
  // least one is given.
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  if (in || out || err) {
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
  }
  // Only the standard handles are handed down, whatever else is inheritable at the moment.
  std::vector<unsigned char> attributes;
  // The handle list limits inheritance to the handles it names, and those handles must themselves
  // be inheritable. An empty list means nothing is inherited.
  if (!inherit.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (::InitializeProcThreadAttributeList(list, 1, 0, &size) &&
        ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                    inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      si.lpAttributeList = list;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
  }
  // CreateProcessW may write into the command-line buffer, so it gets a copy.
  std::wstring mutableLine = line;
  PROCESS_INFORMATION pi{};
  BOOL ok =
      ::CreateProcessW(program.c_str(), mutableLine.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
                       flags | (envBlock ? CREATE_UNICODE_ENVIRONMENT : 0),
                       envBlock ? const_cast<wchar_t*>(envBlock->c_str()) : nullptr,
                       cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  error = ok ? 0 : ::GetLastError();
  if (si.lpAttributeList) ::DeleteProcThreadAttributeList(si.lpAttributeList);
  // On failure, error holds the system code and a zeroed structure comes back. On success, the
  // caller must close hThread and hProcess.
  return ok ? pi : PROCESS_INFORMATION{};
}

HANDLE openNull(DWORD access) {
  // The handle is inheritable, so it can go into a child's handle list.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// The log, opened for appending, never through a link: a regular file of this user that nobody
// else may change, or INVALID_HANDLE_VALUE. The handle can be inherited.
HANDLE openLog(const std::string& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // OPEN_ALWAYS creates the log if it is missing. FILE_APPEND_DATA without FILE_WRITE_DATA sends
  // every write to the end of the file. READ_CONTROL is needed for ownedAndClosed. The
  // reparse-point flag opens a link itself, which isLink then refuses.
  Handle h(::CreateFileW(fsPath(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL,
                         SHARE_ALL, &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
  if (!h.valid()) return INVALID_HANDLE_VALUE;
  auto info = infoOf(h.h);
  // FILE_TYPE_DISK leaves out devices and pipes. On any refusal, h closes the handle.
  if (!info || isLink(*info) || isDir(*info) || ::GetFileType(h.h) != FILE_TYPE_DISK || !ownedAndClosed(h.h))
    return INVALID_HANDLE_VALUE;
  return h.release();
}

using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// MessageBoxW of user32.dll, loaded on first use; a string that holds a NUL goes as a null pointer.
void messageBox(const std::string& caption, const std::string& text, UINT style) {
  static MessageBoxWFn show = [] {
    // LOAD_LIBRARY_SEARCH_SYSTEM32 loads user32.dll only from the system folder. The module is
    // never freed, so the function pointer stays valid. If it cannot be loaded, no message is ever
    // shown.
    HMODULE user32 = ::LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return user32 ? reinterpret_cast<MessageBoxWFn>(
                        reinterpret_cast<void*>(::GetProcAddress(user32, "MessageBoxW")))
                  : nullptr;
  }();
  if (!show) return;
  std::wstring wcaption = wide(caption), wtext = wide(text);
  auto pointer = [](const std::string& original, const std::wstring& converted) -> LPCWSTR {
    return original.find('\0') == std::string::npos ? converted.c_str() : nullptr;
  };
  // MessageBoxW takes the text before the caption. A null pointer there shows an empty text or the
  // default caption.
  show(nullptr, pointer(text, wtext), pointer(caption, wcaption), style);
}

}  // namespace

std::string executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    // When the buffer is too small, GetModuleFileNameW returns the buffer size, so the buffer
    // doubles until the name fits: 260, then 520, and so on.
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) fail("cannot find the launcher's own file", ::GetLastError());
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  // Links resolved: the final path of the file itself.
  Handle h(::CreateFileW(buffer.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return narrow(buffer);
  std::wstring final(MAX_PATH, L'\0');
  DWORD n =
      ::GetFinalPathNameByHandleW(h.h, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  // When the buffer is too small, the call returns the size needed, terminator included. The code
  // retries once with that size.
  if (n >= final.size()) {
    final.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h.h, final.data(), static_cast<DWORD>(final.size()),
                                    FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= final.size()) return narrow(buffer);
  final.resize(n);
  // The extended prefix is removed again: "\\?\C:\x" becomes "C:\x", and "\\?\UNC\s\h" becomes
  // "\\s\h". If the file cannot be opened or resolved, the module name is used unchanged.
  if (final.rfind(L"\\\\?\\UNC\\", 0) == 0)
    final = L"\\\\" + final.substr(8);
  else if (final.rfind(L"\\\\?\\", 0) == 0)
    final = final.substr(4);
  return narrow(final);
}

std::string executableDir() {
  std::string exe = executablePath();
  // Cuts at the last separator of either kind: "C:\app\run.exe" gives "C:\app".
  size_t cut = exe.find_last_of("\\/");
  if (cut == std::string::npos) throw Failure("cannot find the launcher's own folder in " + exe);
  return exe.substr(0, cut);
}

unsigned userId() {
  // This platform has no numeric user id, so the value is always 0.
  return 0;
}

std::optional<std::string> env(const char* name) {
  std::wstring wname = wide(name);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  // Without a buffer, the call returns the size needed including the terminator, so 1 means an
  // empty value. Unset and empty variables both give nullopt.
  if (n <= 1) return std::nullopt;
  std::wstring value(n, L'\0');
  // The second call returns the length without the terminator, and resize trims to it.
  n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  if (value.empty()) return std::nullopt;
  return narrow(value);
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  // The block is a run of NUL-terminated strings that ends with an empty one. The block must be
  // freed with FreeEnvironmentStringsW.
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) out.push_back(narrow(e));
  ::FreeEnvironmentStringsW(block);
  return out;
}

std::string homeFolder() {
  // Only an absolute USERPROFILE counts, and there is no other fallback.
  if (auto profile = env("USERPROFILE"); profile && isAbsolute(wide(*profile))) return *profile;
  return {};
}

std::string dataBaseFolder() {
  // A relative value would place the data wherever the launcher happens to be started.
  if (auto local = env("LOCALAPPDATA"); local && isAbsolute(wide(*local))) return *local;
  std::string home = homeFolder();
  if (home.empty()) return {};
  return home + "\\AppData\\Local";
}

bool isFile(const std::string& path) {
  // Links are followed, and anything that is not a folder counts as a file.
  Handle h(openTarget(path));
  if (!h.valid()) return false;
  auto info = infoOf(h.h);
  return info && !isDir(*info);
}

bool isFolder(const std::string& path) {
  Handle h(openTarget(path));
  if (!h.valid()) return false;
  auto info = infoOf(h.h);
  return info && isDir(*info);
}

namespace {

// Removes one entry: a link or a file by itself, a folder with what it holds (links inside are
// removed, never followed).
void removeEntry(const std::wstring& path, DWORD attributes) {
  // Removing a read-only entry fails, so that attribute is cleared first.
  if (attributes & FILE_ATTRIBUTE_READONLY)
    ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  // A folder that is a junction or folder link is not listed. Only the link entry itself is
  // removed, so removal never reaches outside the tree.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW found;
    HANDLE find = ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, 0);
    // A listing that fails is not reported here. The folder is then still not empty, and
    // RemoveDirectoryW fails with the real error.
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        removeEntry(path + L"\\" + name, found.dwFileAttributes);
      } while (::FindNextFileW(find, &found));
      ::FindClose(find);
    }
  }
  BOOL ok = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(path.c_str())
                                                    : ::DeleteFileW(path.c_str());
  if (!ok) {
    DWORD err = ::GetLastError();
    // An entry that is already gone is not an error. The message shows the path without its
    // extended prefix.
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
      throw Failure("cannot remove " + narrow(path.rfind(L"\\\\?\\", 0) == 0 ? path.substr(4) : path) + ": " +
                    reason(err));
  }
}

}  // namespace

void removeTree(const std::string& path) {
  std::wstring p = fsPath(path);
  DWORD attributes = ::GetFileAttributesW(p.c_str());
  // A path that does not exist counts as already removed.
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return;
    fail("cannot remove " + path, err);
  }
  removeEntry(p, attributes);
}

void makeFolders(const std::string& path) {
  // Where the folders below the root part begin: after "C:\" or "\\server\share\".
  size_t first = 0;
  // first is the index just after the root part. For "C:\a\b" it is 3, so the loop tries "C:\a"
  // and then "C:\a\b".
  if (path.size() >= 3 && hasDrive(wide(path.substr(0, 2))) && (path[2] == '\\' || path[2] == '/')) {
    first = 3;
  } else if (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/')) {
    size_t server = path.find_first_of("\\/", 2);
    size_t share = server == std::string::npos ? server : path.find_first_of("\\/", server + 1);
    // For "\\srv\share\a", first points just past "share\", so the server and share are never
    // created. A path without a share part sets first to the size, so the loop makes nothing and
    // only the final check decides.
    first = share == std::string::npos ? path.size() : share + 1;
  }
  DWORD firstError = 0;
  std::string firstFolder;
  for (size_t at = first + 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '\\' && path[at] != '/') continue;
    std::string folder = path.substr(0, at);
    // CreateDirectoryW is still tried after a failure, but only the first error is kept, since
    // later ones follow from it.
    if (::CreateDirectoryW(fsPath(folder).c_str(), nullptr) || firstError) continue;
    DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS) {
      if (isFolder(folder)) continue;
      err = ERROR_DIRECTORY;  // a file stands where the folder belongs
    }
    firstError = err;
    firstFolder = folder;
  }
  // The end result decides success: a folder that exists now counts, even if a step failed.
  if (isFolder(path)) return;
  if (!firstError) fail("cannot create folder " + path, ERROR_DIRECTORY);
  fail("cannot create folder " + firstFolder, firstError);
}

bool isOwnFolder(const std::string& path) {
  // openEntry does not follow links, so a junction or link to a folder is refused even when its
  // target would qualify.
  Handle h(openEntry(path, FILE_READ_ATTRIBUTES | READ_CONTROL));
  if (!h.valid()) return false;
  auto info = infoOf(h.h);
  return info && isDir(*info) && !isLink(*info) && ownedAndClosed(h.h);
}

bool isOwnFile(const std::string& path) {
  Handle h(openEntry(path, FILE_READ_ATTRIBUTES | READ_CONTROL));
  if (!h.valid()) return false;
  auto info = infoOf(h.h);
  // FILE_TYPE_DISK leaves out devices such as NUL and pipes.
  return info && !isDir(*info) && !isLink(*info) && ::GetFileType(h.h) == FILE_TYPE_DISK &&
         ownedAndClosed(h.h);
}

void requireOwnFolder(const std::string& path) {
  if (isOwnFolder(path)) return;
  throw Failure(path +
                " is not a folder of this user that only this user can change; Vantle will not use it");
}

std::optional<std::string> readOwnFile(const std::string& path, size_t limit, bool privateOnly) {
  Handle h(openEntry(path, GENERIC_READ | READ_CONTROL));
  if (!h.valid()) return std::nullopt;
  auto info = infoOf(h.h);
  // The checks run on the handle that is then read, so they describe that very entry. With
  // privateOnly, read rights for anyone who is not trusted also fail it.
  if (!info || isDir(*info) || isLink(*info) || ::GetFileType(h.h) != FILE_TYPE_DISK ||
      !ownedAndClosed(h.h, privateOnly))
    return std::nullopt;
  uint64_t size = (static_cast<uint64_t>(info->nFileSizeHigh) << 32) | info->nFileSizeLow;
  if (size > limit) return std::nullopt;
  std::string text(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    DWORD n = 0;
    if (!::ReadFile(h.h, text.data() + got, static_cast<DWORD>(text.size() - got), &n, nullptr) || n == 0)
      break;
    got += n;
  }
  // A read that ends early gives nullopt. Data added after the size was taken is not read.
  if (got != text.size()) return std::nullopt;
  return text;
}

std::optional<uint64_t> regularFileSize(const std::string& path) {
  Handle h(openEntry(path, FILE_READ_ATTRIBUTES));
  if (!h.valid()) return std::nullopt;
  auto info = infoOf(h.h);
  // Links are not followed, so a link gives nullopt.
  if (!info || isDir(*info) || isLink(*info)) return std::nullopt;
  return (static_cast<uint64_t>(info->nFileSizeHigh) << 32) | info->nFileSizeLow;
}

FileLock::FileLock(const std::string& path) {
  // OPEN_ALWAYS creates a missing lock file with the security it inherits from its folder. The
  // file must then pass ownedAndClosed, so a folder whose inherited rights let others write makes
  // the lock fail.
  Handle h(openEntry(path, GENERIC_READ | GENERIC_WRITE | READ_CONTROL, OPEN_ALWAYS));
  if (!h.valid()) fail("cannot open " + path, ::GetLastError());
  auto info = infoOf(h.h);
  if (!info || isDir(*info) || isLink(*info) || ::GetFileType(h.h) != FILE_TYPE_DISK || !ownedAndClosed(h.h))
    throw Failure("cannot use " + path + ": not a file of this user");
  OVERLAPPED whole{};
  // Both length halves set to MAXDWORD lock the whole range. Without LOCKFILE_FAIL_IMMEDIATELY,
  // the call waits until any other holder lets go. On a throw, h closes the file.
  if (!::LockFileEx(h.h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
    fail("cannot lock " + path, ::GetLastError());
  // The handle is kept in the integer field; the destructor turns it back into a HANDLE.
  fd_ = reinterpret_cast<intptr_t>(h.release());
}

FileLock::~FileLock() {
  ::CloseHandle(reinterpret_cast<HANDLE>(fd_));  // releases the lock
}

// The executable flag has no effect here: whether a file runs depends on its extension. The pid in
// the temp name keeps launchers that run at the same time apart.
NewFile::NewFile(const std::string& path, bool)
    : path_(path), temp_(path + ".unpacking-" + std::to_string(::GetCurrentProcessId())) {
  // A leftover of an earlier start (a file or a link, never what it leads to) makes way first.
  ::DeleteFileW(fsPath(temp_).c_str());
  // CREATE_NEW fails if anything still stands under the temp name, such as a folder or a file in
  // use, rather than writing through it. Share mode 0 lets nobody else open the file while it is
  // written.
  HANDLE h = ::CreateFileW(fsPath(temp_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("cannot write " + path_, ::GetLastError());
  fd_ = reinterpret_cast<intptr_t>(h);
}

NewFile::~NewFile() {
  if (fd_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(fd_));
  // Unless commit finished, the partly written temp file is deleted.
  if (!temp_.empty()) ::DeleteFileW(fsPath(temp_).c_str());
}

void NewFile::write(const char* data, size_t size) {
  HANDLE h = reinterpret_cast<HANDLE>(fd_);
  while (size > 0) {
    DWORD n = 0;
    // WriteFile takes a DWORD count, so data goes in pieces of at most 1 GiB, each advanced by the
    // bytes actually written.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1 << 30));
    if (!::WriteFile(h, data, chunk, &n, nullptr)) fail("cannot write " + path_, ::GetLastError());
    data += n;
    size -= n;
  }
}

void NewFile::commit() {
  HANDLE h = reinterpret_cast<HANDLE>(fd_);
  // fd_ becomes -1 first, so the destructor never closes the handle twice. If a step fails, temp_
  // stays set and the destructor deletes the temp file.
  fd_ = -1;
  BOOL flushed = ::FlushFileBuffers(h);
  DWORD err = flushed ? 0 : ::GetLastError();
  // A flush error is reported before a close error, since it happened first.
  if (!::CloseHandle(h) && flushed) err = ::GetLastError();
  if (err) fail("cannot write " + path_, err);
  // A virus scanner that has just opened the new file holds up the move for a moment.
  for (int attempt = 0;; ++attempt) {
    // REPLACE_EXISTING replaces the target, and WRITE_THROUGH waits until the move is on disk.
    if (::MoveFileExW(fsPath(temp_).c_str(), fsPath(path_).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      break;
    err = ::GetLastError();
    // Only sharing violations and access denials are retried: 21 tries with 50 ms between them,
    // about one second in all. Any other error fails at once.
    if ((err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) || attempt >= 20)
      fail("cannot write " + path_, err);
    ::Sleep(50);
  }
  temp_.clear();
}

void appendToFile(const std::string& path, std::string_view text) {
  // Best effort: one WriteFile whose result is ignored, and an unusable log is skipped.
  Handle h(openLog(path));
  if (!h.valid()) return;
  DWORD n = 0;
  ::WriteFile(h.h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

bool isExecutableFile(const std::string& path) {
  // Anything reached through links that is not a folder counts. No extension or execute right is
  // checked.
  Handle h(openTarget(path));
  if (!h.valid()) return false;
  auto info = infoOf(h.h);
  return info && !isDir(*info);
}

std::optional<std::string> findOnPath(const std::string& name) {
  std::wstring wname = wide(name);
  std::optional<std::string> found;
  // PATH folders are searched in order, each with the PATHEXT extensions, and the first match
  // wins.
  for (const auto& dir : pathFolders())
    if ((found = findIn(dir, wname))) break;
  // The current folder is never a source of programs: a match there makes the search fail, unless
  // it is the very file that PATH leads to.
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring cwd(n, L'\0');
  // The first call returns the size needed with the terminator. The second returns the length
  // without it, and resize trims to it.
  cwd.resize(::GetCurrentDirectoryW(n, cwd.data()));
  // For example, "tool.exe" in the current folder plus a different "tool.exe" in C:\bin on PATH
  // gives nullopt. If the current folder is on PATH and holds the match itself, sameFile agrees
  // and the match is returned.
  if (auto here = cwd.empty() ? std::nullopt : findIn(cwd, wname);
      here && !(found && sameFile(*here, *found)))
    return std::nullopt;
  return found;
}

std::vector<std::string> codexNames() {
  // The names are tried in order: an executable, a command script, then the bare name.
  return {"codex.exe", "codex.cmd", "codex"};
}

std::vector<std::string> userCodexPaths() {
  // Candidate paths in per-user install folders. They are not checked for existence, and the
  // variables need not be absolute.
  std::vector<std::string> out;
  if (auto appData = env("APPDATA")) {
    out.push_back(*appData + "\\npm\\codex.cmd");
    out.push_back(*appData + "\\npm\\codex.exe");
  }
  if (auto profile = env("USERPROFILE")) {
    out.push_back(*profile + "\\.volta\\bin\\codex.exe");
    out.push_back(*profile + "\\.volta\\bin\\codex.cmd");
  }
  return out;
}

// This platform has no menu entry to install.
void installDesktopEntry(const std::string&) {}

bool processAlive(int pid) {
  if (pid <= 0) return false;
  Handle h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  // A process counts as alive when it can be opened and has not yet ended. An unknown id, or a
  // process this user may not open, gives false.
  return h.valid() && ::WaitForSingleObject(h.h, 0) == WAIT_TIMEOUT;
}

int64_t nowMillis() {
  // Milliseconds since boot. The count never goes back, but it only advances at the system tick,
  // which is coarser than a millisecond.
  return static_cast<int64_t>(::GetTickCount64());
}

namespace {

bool winsockReady() {
  // WSAStartup runs once per process; later calls return the cached result. Winsock is never
  // cleaned up.
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// Waits until the socket can be written (or has failed to connect) or read, or the deadline passes.
bool waitFor(SOCKET s, bool write, int64_t deadlineMs) {
  // Unlike a retry loop, this is a single select call, so a wait cut short by an error returns
  // false.
  int64_t left = deadlineMs - nowMillis();
  if (left <= 0) return false;
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  // The remaining time is split into seconds and microseconds: 1500 ms becomes {1, 500000}.
  timeval tv{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
  int rc = ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &tv);
  // A failed connect shows up only in the except set, so the result is false and open gives
  // nullopt without reading SO_ERROR.
  return rc > 0 && FD_ISSET(s, &ready);
}

SOCKET socketOf(intptr_t fd) {
  return static_cast<SOCKET>(fd);
}

}  // namespace

std::optional<Connection> Connection::open(int port, int64_t deadlineMs) {
  if (!winsockReady()) return std::nullopt;
  // WSA_FLAG_NO_HANDLE_INHERIT keeps children from inheriting the socket. connection owns s from
  // the next line on, so every early return closes it.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::nullopt;
  Connection connection(static_cast<intptr_t>(s));
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return connection;
  // WSAEWOULDBLOCK means the non-blocking connect is still pending. Writability then means it
  // ended, and SO_ERROR tells how.
  if (::WSAGetLastError() != WSAEWOULDBLOCK || !waitFor(s, true, deadlineMs)) return std::nullopt;
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err != 0)
    return std::nullopt;
  return connection;
}

Connection::Connection(Connection&& other) noexcept : fd_(other.fd_) {
  // -1 marks an empty Connection, which the destructor leaves alone.
  other.fd_ = -1;
}

Connection::~Connection() {
  if (fd_ != -1) ::closesocket(socketOf(fd_));
}

// The process behind the other end is the owner of the listed TCP connection whose own address is
// this connection's remote end and whose remote address is this one's local end; it is this user's
// when its token names this user.
bool Connection::peerIsThisUser() const {
  sockaddr_in local{}, remote{};
  int len = sizeof local;
  if (::getsockname(socketOf(fd_), reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  len = sizeof remote;
  if (::getpeername(socketOf(fd_), reinterpret_cast<sockaddr*>(&remote), &len) != 0) return false;
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between calls, so there are up to four tries. Each uses 4096 bytes more
  // than the size last reported as needed.
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size + 4096);
    size = static_cast<DWORD>(buffer.size());
    rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  }
  if (rc != NO_ERROR) return false;
  auto* table = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  DWORD owner = 0;
  bool found = false;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    // Addresses are in network order on both sides, and each table port is a DWORD holding the
    // network-order port in its low 16 bits. So the casts compare them directly with sin_port.
    if (row.dwLocalAddr == remote.sin_addr.s_addr &&
        static_cast<u_short>(row.dwLocalPort) == remote.sin_port &&
        row.dwRemoteAddr == local.sin_addr.s_addr &&
        static_cast<u_short>(row.dwRemotePort) == local.sin_port) {
      owner = row.dwOwningPid;
      found = true;
      break;
    }
  }
  if (!found || owner == 0) return false;
  // A connection to a server inside this same process is this user's without a token check.
  if (owner == ::GetCurrentProcessId()) return true;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner));
  if (!process.valid()) return false;
  HANDLE token = nullptr;
  // A process whose token this user cannot open, such as one of another user, counts as not this
  // user's.
  if (!::OpenProcessToken(process.h, TOKEN_QUERY, &token)) return false;
  Handle tokenHandle(token);
  DWORD needed = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::vector<unsigned char> user(needed);
  // The same two-call pattern as currentUser: the first call only reports the size needed.
  if (!needed || !::GetTokenInformation(token, TokenUser, user.data(), needed, &needed)) return false;
  PSID me = currentUser();
  return me && ::EqualSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, me);
}

bool Connection::sendAll(std::string_view data, int64_t deadlineMs) {
  while (!data.empty()) {
    if (!waitFor(socketOf(fd_), true, deadlineMs)) return false;
    // At most 1 MiB per call, so the int count cannot overflow. WSAEWOULDBLOCK after a wake-up
    // waits again, and the absolute deadline covers every round.
    int n = ::send(socketOf(fd_), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)), 0);
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

long Connection::receive(char* buffer, size_t size, int64_t deadlineMs) {
  for (;;) {
    if (!waitFor(socketOf(fd_), false, deadlineMs)) return -1;
    // Returns the byte count, 0 when the peer closed the stream, and -1 on timeout or error.
    int n = ::recv(socketOf(fd_), buffer, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) continue;
    return n < 0 ? -1 : static_cast<long>(n);
  }
}

int startDetached(const DetachedStart& start) {
  Handle in(openNull(GENERIC_READ));
  if (!in.valid()) fail("NUL", ::GetLastError());
  Handle out;
  if (!start.logPath.empty()) out.h = openLog(start.logPath);
  // Output and error go to the log, or to the null device when there is no log path or the log is
  // refused. If even that fails, stdin's handle stands in for all three.
  if (!out.valid()) out.h = openNull(GENERIC_WRITE);
  std::wstring envBlock;
  for (const auto& e : start.envList) {
    envBlock += wide(e);
    envBlock += L'\0';
  }
  // Each "NAME=value" is followed by a NUL, and the string's own terminator ends the block. An
  // empty list gets one explicit NUL, so the block is still a double NUL.
  if (envBlock.empty()) envBlock += L'\0';
  std::vector<HANDLE> inherit = {in.h};
  if (out.valid()) inherit.push_back(out.h);
  DWORD error = 0;
  // argv[0] is the program path, and CreateProcessW does not search PATH for it. at(0) throws
  // std::out_of_range for an empty argv. in and out close when this function returns, after the
  // child has its own copies.
  PROCESS_INFORMATION pi = createProcess(wide(start.argv.at(0)), commandLine(start.argv), wide(start.cwd),
                                         &envBlock, DETACHED_FLAGS, inherit, in.h, out.valid() ? out.h : in.h,
                                         out.valid() ? out.h : in.h, error);
  // StartFailure carries the system error code, which isDamagedProgram can classify.
  if (error) throw StartFailure(start.argv[0] + ": " + reason(error), static_cast<int>(error));
  ::CloseHandle(pi.hThread);
  int pid = static_cast<int>(pi.dwProcessId);
  // The thread handle is closed, but the process handle is kept in children() so exitStatus can
  // read the code later.
  children()[pid] = pi.hProcess;
  return pid;
}

std::optional<int> exitStatus(int pid) {
  auto it = children().find(pid);
  // Only children started by startDetached are known. An unknown pid, or a child still running,
  // gives nullopt.
  if (it == children().end() || ::WaitForSingleObject(it->second, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(it->second, &code)) return std::nullopt;
  // The code is returned as it is, with no mapping. The handle stays in the table, so later calls
  // return the same code.
  return static_cast<int>(code);
}

bool isDamagedProgram(int error) {
  // CreateProcessW errors that mean the file is there but is not a runnable image for this
  // machine.
  switch (error) {
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
    case ERROR_BAD_FORMAT:
    case ERROR_INVALID_EXE_SIGNATURE:
    case ERROR_EXE_MARKED_INVALID:
      return true;
    default:
      return false;
  }
}

bool canOpenUrls() {
  // True on this platform: URLs go through the system folder's rundll32, which this code takes to
  // be there.
  return true;
}

void openUrl(const std::string& url) {
  // rundll32 from the system folder, never one that lies beside the launcher.
  std::wstring program = systemFolder() + L"\\rundll32.exe";
  std::wstring line;
  appendQuoted(line, program);
  appendQuoted(line, L"url.dll,FileProtocolHandler");
  appendQuoted(line, wide(url));
  DWORD error = 0;
  // No handles are inherited and no standard handles are set. The start is fire-and-forget: both
  // handles close at once, and any error is dropped.
  PROCESS_INFORMATION pi =
      createProcess(program, line, L"", nullptr, HIDDEN_FLAGS, {}, nullptr, nullptr, nullptr, error);
  if (error) return;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

void showError(const std::string& caption, const std::string& text) {
  // Blocks until the user presses OK. Nothing is shown if user32.dll could not be loaded.
  messageBox(caption, text, MB_ERROR_STYLE);
}

void showInfo(const std::string& caption, const std::string& text) {
  messageBox(caption, text, MB_INFO_STYLE);
}

}  // namespace vantle::launcher::platform
