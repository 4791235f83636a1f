// The bridge's operation names: every "Service.Operation" the page may call. This is the one list
// of them; the bindings register exactly these, and a test holds the page's typed client to it.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace qv::app {

// The operations of the bound services.
inline constexpr std::array<std::string_view, 54> kOperations = {
    "AppService.Info", "AppService.OpenDataDir", "AppService.SetLanguage",
    "ServerService.List", "ServerService.Save", "ServerService.Delete", "ServerService.Test",
    "ServerService.TrustHostKey", "ServerService.InstallKey",
    "SetupService.Inspect", "SetupService.Apply", "SetupService.Undo",
    "ProjectService.List", "ProjectService.Save", "ProjectService.Delete", "ProjectService.Discover",
    "ProjectService.Start", "ProjectService.Cancel", "ProjectService.Running", "ProjectService.State",
    "ProjectService.OpenStorage", "ProjectService.SetStorage",
    "ArchiveService.Info", "ArchiveService.RevealPassword", "ArchiveService.SetPassword",
    "ArchiveService.ChangePassword", "ArchiveService.SetRetention", "ArchiveService.Check",
    "ArchiveService.Snapshots", "ArchiveService.Ls", "ArchiveService.Restore",
    "ArchiveService.DefaultRestoreDir", "ArchiveService.OpenPath", "ArchiveService.OpenWorkDir",
    "ArchiveService.Copies", "ArchiveService.SaveCopy", "ArchiveService.SyncCopy", "ArchiveService.DeleteCopy",
    "AutomationService.Info", "AutomationService.SetAutostart", "AutomationService.ConnectTelegram",
    "AutomationService.FindTelegramChat", "AutomationService.SetTelegramOptions",
    "AutomationService.SendTelegramTest", "AutomationService.DisconnectTelegram", "AutomationService.SetDesktopNotify",
    "AutomationService.SetRunLimits",
    "AutomationService.NextRuns",
    "AutomationService.BackupAll",
    "UpdateService.Info", "UpdateService.Check", "UpdateService.Install", "UpdateService.SetSettings",
    "UpdateService.DismissUpdated",
};

// The desktop shell's own functions (file dialog, clipboard, browser), bound beside the services.
inline constexpr std::array<std::string_view, 3> kShellOperations = {
    "Runtime.OpenDialog", "Runtime.SetClipboard", "Runtime.OpenURL",
};

constexpr bool isOperation(std::string_view name) {
  return std::ranges::find(kOperations, name) != kOperations.end() ||
         std::ranges::find(kShellOperations, name) != kShellOperations.end();
}

}  // namespace qv::app
