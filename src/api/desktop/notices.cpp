#include "api/desktop/desktop_commands.hpp"

namespace wh::api {

namespace {

// The libraries WrenHollow is built with and their licences, shown in the About dialog. Rows
// of tools used only to build or test the program say so and are left out there.
constexpr std::string_view notices = R"(# Third-party notices

WrenHollow is built on the work of these projects. Each keeps its own copyright; the licence
texts ship with the Debian packages named below (/usr/share/doc/<package>/copyright).

## Native libraries

| Package | Licence | Debian package |
|---|---|---|
| SQLite | Public Domain | libsqlite3-0 |
| GMime | LGPL-2.1-or-later | libgmime-3.0-0 |
| PCRE2 | BSD-3-Clause (with the PCRE2 exception) | libpcre2-8-0 |
| date (Howard Hinnant) | MIT | libhowardhinnant-date-dev |
| fmt | MIT | libfmt9 |
| nlohmann-json | MIT | nlohmann-json3-dev |
| Asio | BSL-1.0 | libasio-dev |
| OpenSSL | Apache-2.0 | libssl3 |
| libcurl | curl | libcurl4 |
| gumbo | Apache-2.0 | libgumbo1 |
| libidn2 | LGPL-3.0-or-later (or GPL-2.0-or-later) | libidn2-0 |
| GTK | LGPL-2.1-or-later | libgtk-3-0 |
| GLib | LGPL-2.1-or-later | libglib2.0-0 |
| WebKitGTK | LGPL-2.1-or-later (parts BSD-2-Clause) | libwebkit2gtk-4.1-0 |
| libsecret | LGPL-2.1-or-later | libsecret-1-0 |
| libdbusmenu-glib | LGPL-3.0 | libdbusmenu-glib4 |

## Interface

| Package | Licence | Note |
|---|---|---|
| `react` | MIT | |
| `react-dom` | MIT | |
| `typescript` | Apache-2.0 | development only |
| `vite` | MIT | development only |
| `vitest` | MIT | development only, test-only |
| `playwright-core` | Apache-2.0 | development only |

## Notes for the maker

- Update the tables when a library is added or removed; the About dialog reads them.
- Rows marked "development only" are tools that never ship inside the program.
)";

} // namespace

std::string_view notices_document()
{
    return notices;
}

} // namespace wh::api
