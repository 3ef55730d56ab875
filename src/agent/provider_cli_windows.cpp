// Finding a provider CLI on Windows, as the desktop launcher finds the Codex CLI: a PATH search
// (with PATHEXT) for "<name>.exe", "<name>.cmd" and "<name>", then npm's global folder
// (%APPDATA%\npm) and Volta's (%USERPROFILE%\.volta\bin). The current folder is never searched. An
// npm shim (.cmd) found here is never run through cmd.exe: the process layer starts the program it
// stands for (node with the CLI's script, or the CLI's own executable).
#include <cstdlib>

#include "agent/provider_cli.h"
#include "base/files.h"

namespace vantle::agent {

namespace {

bool hasFolder(const std::string& binary) {
  return binary.find_first_of("/\\") != std::string::npos || (binary.size() > 1 && binary[1] == ':');
}

bool hasExtension(const std::string& binary) {
  const auto dot = binary.rfind('.');
  return dot != std::string::npos && binary.find_first_of("/\\", dot) == std::string::npos;
}

}  // namespace

std::vector<std::string> extraSearchFolders() {
  std::vector<std::string> out;
  if (std::string appData = envText("APPDATA"); !appData.empty()) out.push_back(appData + "\\npm");
  if (std::string profile = envText("USERPROFILE"); !profile.empty())
    out.push_back(profile + "\\.volta\\bin");
  return out;
}

std::optional<ProviderCli> findProviderCli(const std::string& binary) {
  if (binary.empty()) return std::nullopt;
  auto found = [](const std::string& path) -> std::optional<ProviderCli> {
    ProviderCli cli;
    cli.path = path;
    return cli;
  };
  if (hasFolder(binary)) {
    if (auto path = process::which(binary)) return found(*path);
    return std::nullopt;
  }
  std::vector<std::string> names = {binary};
  if (!hasExtension(binary)) names = {binary + ".exe", binary + ".cmd", binary};
  for (const auto& name : names)
    if (auto path = process::which(name); path && files::isFile(*path)) return found(*path);
  if (hasExtension(binary)) return std::nullopt;
  const std::string appData = envText("APPDATA"), profile = envText("USERPROFILE");
  std::vector<std::string> candidates;
  if (!appData.empty()) {
    candidates.push_back(appData + "\\npm\\" + binary + ".cmd");
    candidates.push_back(appData + "\\npm\\" + binary + ".exe");
  }
  if (!profile.empty()) {
    candidates.push_back(profile + "\\.volta\\bin\\" + binary + ".exe");
    candidates.push_back(profile + "\\.volta\\bin\\" + binary + ".cmd");
  }
  for (const auto& candidate : candidates)
    if (files::isFile(candidate)) return found(candidate);
  return std::nullopt;
}

}  // namespace vantle::agent
