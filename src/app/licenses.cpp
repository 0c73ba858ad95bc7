/*
 * Holds the libuv and libsodium licence texts as compile-time string constants and prints them
 * together on request. Nothing else in the file reads the strings, and printing them is the only
 * action taken. Each text opens with the library's name and is fenced by lines of equals signs, so
 * the two stay apart when printed one after the other.
 */
#include <cstdio>

#include "app/app.h"

namespace {

// libuv's own licence (MIT), as published in the LICENSE file it ships.
constexpr const char kLibuvLicense[] =
    "libuv\n"
    "====\n"
    "Copyright (c) 2015-present libuv project contributors.\n"
    "\n"
    "Permission is hereby granted, free of charge, to any person obtaining a copy\n"
    "of this software and associated documentation files (the \"Software\"), to\n"
    "deal in the Software without restriction, including without limitation the\n"
    "rights to use, copy, modify, merge, publish, distribute, sublicense, and/or\n"
    "sell copies of the Software, and to permit persons to whom the Software is\n"
    "furnished to do so, subject to the following conditions:\n"
    "\n"
    "The above copyright notice and this permission notice shall be included in\n"
    "all copies or substantial portions of the Software.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n"
    "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,\n"
    "FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE\n"
    "AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\n"
    "LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING\n"
    "FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS\n"
    "IN THE SOFTWARE.\n"
    "====\n";

// libsodium's licence (ISC), as published in its LICENSE file, without the
// comment markers that file wraps it in.
constexpr const char kLibsodiumLicense[] =
    "libsodium\n"
    "====\n"
    "ISC License\n"
    "\n"
    "Copyright (c) 2013-2017\n"
    "Frank Denis <j at pureftpd dot org>\n"
    "\n"
    "Permission to use, copy, modify, and/or distribute this software for any\n"
    "purpose with or without fee is hereby granted, provided that the above\n"
    "copyright notice and this permission notice appear in all copies.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\" AND THE AUTHOR DISCLAIMS ALL WARRANTIES\n"
    "WITH REGARD TO THIS SOFTWARE INCLUDING ALL IMPLIED WARRANTIES OF\n"
    "MERCHANTABILITY AND FITNESS. IN NO EVENT SHALL THE AUTHOR BE LIABLE FOR\n"
    "ANY SPECIAL, DIRECT, INDIRECT, OR CONSEQUENTIAL DAMAGES OR ANY DAMAGES\n"
    "WHATSOEVER RESULTING FROM LOSS OF USE, DATA OR PROFITS, WHETHER IN AN\n"
    "ACTION OF CONTRACT, NEGLIGENCE OR OTHER TORTIOUS ACTION, ARISING OUT OF\n"
    "OR IN CONNECTION WITH THE USE OR PERFORMANCE OF THIS SOFTWARE.\n"
    "====\n";

}  // namespace

// Writes a single heading and then both texts in a fixed order, libuv first, with one printf call
// and no failure reported.
void dk_print_licenses() {
    // Each text already ends with its closing fence and newline, so the extra newline after each
    // one leaves a blank line between the two texts and after the last. Because the texts are
    // passed as %s arguments and not used as the format, any percent sign inside them prints as it
    // stands.
    std::printf("Third-party library license information:\n%s\n%s\n", kLibuvLicense, kLibsodiumLicense);
}
