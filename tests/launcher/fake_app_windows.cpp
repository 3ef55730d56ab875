// A stand-in for vantle-ai.exe in the Windows launcher tests: records how it was started (its
// arguments, working folder and environment, as UTF-8 lines in %RECORD%) and says hello on both
// output streams, which the launcher sends to its log.
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

// Written whole under a temporary name, then moved into place: a reader never sees half of it.
void record(const std::wstring& folder, const std::wstring& name, const std::string& text) {
  std::wstring temp = folder + L"\\" + name + L".tmp";
  HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  ::CloseHandle(h);
  ::MoveFileExW(temp.c_str(), (folder + L"\\" + name).c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int main() {
  std::printf("dashboard says hello on stdout\n");
  std::fflush(stdout);
  std::fprintf(stderr, "dashboard says hello on stderr\n");
  wchar_t folder[32768];
  DWORD n = ::GetEnvironmentVariableW(L"RECORD", folder, 32768);
  if (n == 0 || n >= 32768) return 0;
  std::wstring where(folder, n);

  std::string env;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) env += narrow(e) + "\n";
  ::FreeEnvironmentStringsW(block);
  record(where, L"dashboard.env", env);

  wchar_t cwd[32768];
  n = ::GetCurrentDirectoryW(32768, cwd);
  record(where, L"dashboard.cwd", narrow(std::wstring(cwd, n)) + "\n");

  // Last: the tests wait for it.
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::string args;
  for (int i = 0; i < argc; ++i) args += narrow(argv[i]) + "\n";
  ::LocalFree(argv);
  record(where, L"dashboard.args", args);
  return 0;
}
