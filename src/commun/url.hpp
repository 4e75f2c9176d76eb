#pragma once
// http and https addresses: a strict parser, the origin of an address, exact host comparison,
// and the two encodings the program puts into addresses.
//
// The parser refuses what browsers and HTTP libraries read differently, since an address that
// two readers see with two hosts is how an allow-list is got round: control characters,
// spaces, a backslash before the query, several "@", bytes outside ASCII in the authority,
// a malformed "%" escape. Hosts are compared exactly, never by prefix or suffix.

#include "commun/resultat.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::commun::url {

struct Url {
    std::string schema;       // "http" or "https", lower case
    std::string utilisateur;  // user info before "@", as written; empty when none
    std::string hote;         // lower case; an IPv6 literal keeps its brackets: "[::1]"
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default (80, 443)
    std::string chemin;       // as written, "/" when empty
    std::optional<std::string> requete;   // after "?", without it
    std::optional<std::string> fragment;  // after "#", without it
};

// Reads an absolute http or https address ("HTTPS://Exemple.COM:443" gives "https",
// "exemple.com", no port, path "/"). Refusals answer "Adresse invalide.".
Resultat<Url> analyser_url(std::string_view texte);

// The scheme, "://", the host and ":port" when the address names a port other than the
// default; no path, no trailing "/": "https://relais.exemple.com:8443".
std::string origine(const Url& url);

// True when the address's host is exactly `hote`, letter case aside: "localhost.exemple.com"
// and "localhost:8080" are not "localhost". An IPv6 host is given with its brackets.
bool meme_hote(const Url& url, std::string_view hote);

// For one path segment or one query value: keeps A-Z, a-z, 0-9, "-", ".", "_", "~" and writes
// every other byte as "%" and two upper-case hexadecimal digits (a space is %20, "/" is %2F,
// "é" is %C3%A9).
std::string encoder_composant_url(std::string_view texte);

// Form encoding (application/x-www-form-urlencoded) of one name or value: keeps A-Z, a-z,
// 0-9, "*", "-", ".", "_", writes a space as "+" and every other byte as "%" and two upper-case
// hexadecimal digits (so "+" is %2B and "~" is %7E).
std::string encoder_formulaire(std::string_view texte);

// A form-encoded query built member by member, in the order given:
//   Requete r; r.ajouter("numero", "+33 6"); r.ajouter("organisation", "A&B");
//   r.texte() == "numero=%2B33+6&organisation=A%26B"
class Requete {
public:
    Requete& ajouter(std::string_view nom, std::string_view valeur);
    // Without the leading "?"; empty when nothing was added.
    const std::string& texte() const { return texte_; }
    bool vide() const { return texte_.empty(); }

private:
    std::string texte_;
};

}  // namespace quorlin::commun::url
