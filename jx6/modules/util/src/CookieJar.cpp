/*
 * Turns Set-Cookie style lines into cookies held in one array and picks them out again by host.
 * The constructor reads the same line format that toText() writes, so a jar can be saved and
 * reloaded. Storing compares domains as written, while lookup strips and lower-cases both sides
 * first.
 */
#include "jx/util/CookieJar.h"

#include "jx/core/Strings.h"

using jx::core::Array;
using jx::core::String;
using jx::core::Strings;

namespace jx::util {

namespace {

// Lower case without the leading "." and "*." a domain attribute may be written with.
String bareDomain(const String& text) {
    String s = text.toLower();
    while (s.startsWith(String(".")))
        s = s.substring(1);
    // Runs once the leading dots are gone, so ".*.A.com" also comes down to "a.com".
    while (s.startsWith(String("*.")))
        s = s.substring(2);
    return s;
}

}  // namespace

Cookie Cookie::parse(const String& line) {
    Cookie cookie;
    cookie.name = line.beforeFirst(U'=');
    cookie.name.trim();
    // Cuts at the first "=" only: "id=a=b; path=/" gives the value "a=b".
    cookie.value = line.afterFirst(U'=').beforeFirst(U';');
    for (const String& piece : Strings::split(line, String(";"))) {
        String key = piece.beforeFirst(U'=').toLower();
        // Pieces after a ";" usually start with a space, which would defeat the comparisons below.
        key.trim();
        if (key == String("domain"))
            cookie.domain = piece.afterFirst(U'=');
        else if (key == String("path"))
            cookie.path = piece.afterFirst(U'=');
    }
    return cookie;
}

CookieJar::CookieJar(const String& text) {
    for (const String& line : Strings::split(text, String("\r\n"))) {
        // toText() ends every cookie with "\r\n": the empty piece after the last one is no cookie.
        if (!line.isEmpty())
            m_cookies.append(Cookie::parse(line));
    }
}

String CookieJar::toText() const {
    String text;
    for (const Cookie& c : m_cookies)
        text += c.name + "=" + c.value + "; domain=" + c.domain + "; path=" + c.path + "\r\n";
    return text;
}

void CookieJar::set(const Cookie& cookie) {
    for (Cookie& c : m_cookies) {
        if (c.domain == cookie.domain && c.name == cookie.name) {
            // Overwriting in place keeps the cookie's position, and get() returns the first match.
            c = cookie;
            return;
        }
    }
    m_cookies.append(cookie);
}

void CookieJar::setAll(const Array<Cookie>& cookies) {
    for (const Cookie& c : cookies)
        set(c);
}

Array<Cookie> CookieJar::matching(const String& host) const {
    Array<Cookie> found;
    for (const Cookie& c : m_cookies) {
        if (domainMatches(host, c.domain))
            found.append(c);
    }
    return found;
}

String CookieJar::get(const String& host, const String& name) const {
    for (const Cookie& c : m_cookies) {
        if (c.name == name && domainMatches(host, c.domain))
            return c.value;
    }
    return String();
}

bool CookieJar::domainMatches(const String& host, const String& domain) {
    const String h = bareDomain(host);
    const String d = bareDomain(domain);
    // The added "." keeps whole labels: "shop.a.com" matches "a.com", "nota.com" does not.
    return h == d || h.endsWith(String(".") + d);
}

}  // namespace jx::util
