// The release-manifest chain: JSON, canonical form, base64, signature, versions and the
// host check, from bytes a release host (or someone in its place) could serve.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/json.hpp"
#include "update/canonical_json.hpp"
#include "update/release_check.hpp"
#include "update/signature.hpp"
#include "update/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zephlor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ReleaseSource source{"https://rel.example/zephlor/latest.json",
                             "MCowBQYDK2VwAyEANUkTSMWNMtyXrT6r/Yqh43OBpR/fFIxiHg/uCvWzo8o="};
  if (auto manifest = json::parse(text)) {
    // The canonical form is itself canonical JSON: reading and writing it again is stable.
    std::string canonical;
    canonical_json(*manifest, canonical);
    auto again = json::parse(canonical);
    if (!again) std::abort();
    std::string twice;
    canonical_json(*again, twice);
    if (twice != canonical) std::abort();
    auto info = parse_update_manifest(*manifest, "0.9.4", source);
    if (info) (void)check_release_host(info->url, source);
  }
  (void)decode_base64_strict(text);
  (void)compare_versions(text, "1.2.3-rc.1");
  (void)url_authority(text);
  return 0;
}
