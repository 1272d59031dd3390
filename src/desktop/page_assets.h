// What the movra:// scheme serves: the page's embedded files (index.html at the root, its script,
// style sheet and brand image under assets/) behind the state-icon assets. The window shows only
// these documents; every page the view may hold is one of ours.
//
// Pure handlers over embedded bytes; thread-safe.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "embed/embedded_file.h"
#include "resources/asset_http.h"
#include "resources/tray_icon.h"

namespace movra::desktop {

inline constexpr std::string_view kPageScheme = "movra";
// Every document of ours lives under this origin.
inline constexpr std::string_view kPageOrigin = "movra://app";

// The policy sent with index.html: the page's own files and nothing else; no plugins, no framing,
// no form posts, no base override. Styles may be inline (the page's components set them).
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The media type of a file by its extension ("application/octet-stream" when unknown).
std::string_view ContentTypeOf(std::string_view name);

// A file server over `files`: "/" is index.html, any other path names a file; GET and HEAD only
// (405 with "Allow: GET, HEAD" otherwise); unknown paths 404. index.html carries
// kPageContentSecurityPolicy. The files must outlive the handler.
resources::AssetHandler PageFileServer(std::span<const embed::EmbeddedFile> files);

// The program's scheme handler: the icon assets of `icons` in front of the embedded page.
resources::AssetHandler PageAssets(std::shared_ptr<resources::TrayIconProvider> icons);

// The address the window opens for the start address ("/" or "/?systemLanguage=..").
std::string PageURL(std::string_view start_url);

// True when `uri` is one of our documents: the scheme and origin above, any path.
bool IsPageURI(std::string_view uri);

}  // namespace movra::desktop
