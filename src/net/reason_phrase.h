// The standard reason phrases of HTTP status codes: those of the IANA HTTP status code registry
// (RFC 9110 and the RFCs it lists). Codes the registry holds as unused (306, 418) and codes that
// only one server or a draft uses have none.
#pragma once

#include <optional>
#include <string_view>

namespace tarnwick::net {

// "Too Early" for 425; nullopt for a code without a registered phrase.
std::optional<std::string_view> reason_phrase(unsigned status);

}  // namespace tarnwick::net
