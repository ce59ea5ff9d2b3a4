// Media types as HTTP's content-type carries them: "type/subtype *( OWS ; OWS name=value )".
#pragma once

#include <optional>
#include <string_view>

namespace tarnwick::text {

struct MediaType {
  std::string_view type;
  std::string_view subtype;
};

// The type and subtype of a media type written by the grammar: tokens, optional white space around
// ";", each parameter a token, "=" and a token or a quoted string. nullopt for any other text.
std::optional<MediaType> parse_media_type(std::string_view text);

// The value of the first parameter called `name` (ASCII letters compared without case), its quotes
// removed; nullopt when there is none. Reads loosely, as peers write the header: whatever comes
// before the first ";" is not looked at, pieces without "=" are passed over, and white space
// around names and values is dropped.
std::optional<std::string_view> media_type_parameter(std::string_view content_type,
                                                     std::string_view name);

}  // namespace tarnwick::text
