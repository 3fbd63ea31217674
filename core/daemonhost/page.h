// The debug send page served at "/": the own address and connect code with
// its QR code (drawn here, nothing is fetched from elsewhere), a form that
// posts to /send, a connect-code test box and the list of discovered
// devices. Every value is escaped; the page may not be framed.
#pragma once

#include <string>

#include "service/host_core.h"

namespace drovel::daemonhost {

// The page for `self`, HTML in UTF-8.
std::string RenderSendPage(const service::SelfInfo& self);
// `text` with &, <, >, " and ' replaced by character references.
std::string HtmlEscape(const std::string& text);
// An SVG drawing of the QR code of `text`; "" when it cannot be encoded.
std::string QrSvg(const std::string& text, int size_px);

}  // namespace drovel::daemonhost
