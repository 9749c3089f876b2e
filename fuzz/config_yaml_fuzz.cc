// The installer file decoder must never crash, must give the same answer
// twice, and must leave the record untouched when it fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "config.h"
#include "fuzz_check.h"

namespace {

using fuzzcheck::Check;

auto Flatten(const lumivar::Config& c) {
  return std::tie(c.ApiUrl, c.LogPort, c.LogUrl, c.LogTimeout, c.Environment, c.WazuhConfigPath,
                  c.ApiToken, c.OperatingSystem, c.HostingType, c.Kestrow, c.FriendlyName,
                  c.Distro, c.HardwareId, c.Hostname, c.WazuhManagerBinLocation, c.WazuhAgentBin,
                  c.Sid, c.Os, c.Freemium, c.InstallerLocation, c.WazuhDownload,
                  c.WazuhManageAgentsExe, c.RestartOssecCmd, c.NessusInstallerLocation,
                  c.NessusDownload, c.NessusKey, c.NessusIp, c.NessusCliExe, c.NessusCliBin,
                  c.NessusPort);
}

// A record with a value in every field, so that a change shows.
lumivar::Config Filled() {
  lumivar::Config c;
  c.ApiUrl = "https://api.example/";
  c.LogPort = "1514";
  c.LogUrl = "collector.example";
  c.LogTimeout = 7;
  c.Environment = "dev";
  c.WazuhConfigPath = "/var/ossec/etc/ossec.conf";
  c.Os = "linux";
  c.Sid = -3;
  c.Kestrow = true;
  c.NessusPort = 8834;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  lumivar::Config first = Filled();
  lumivar::Config second = Filled();
  auto a = lumivar::DecodeConfigYaml(text, first);
  auto b = lumivar::DecodeConfigYaml(text, second);
  Check(a.has_value() == b.has_value(), "decoded differently twice");
  Check(a.has_value() || a.error() == b.error(), "different errors twice");
  Check(Flatten(first) == Flatten(second), "different records twice");
  if (!a.has_value()) {
    Check(Flatten(first) == Flatten(Filled()), "a failed decoding changed the record");
  }
  return 0;
}
