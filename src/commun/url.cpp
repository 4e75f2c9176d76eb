/*
 * Splits an http or https address into its parts, and writes text as percent-encoded components or
 * form fields. analyser_url works from left to right, each step cutting what it has read off the
 * front of the remaining text, so the steps cannot be reordered; every refusal carries the same
 * message. Scheme and host are lowercased and a default port is dropped, which lets origine write
 * one text for such variants of an address. The encoders share one template and differ in the
 * characters they keep.
 */
#include "commun/url.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace quorlin::commun::url {

namespace {

constexpr const char* ADRESSE_INVALIDE = "Adresse invalide.";
constexpr std::string_view CHIFFRES_HEX = "0123456789ABCDEF";

bool est_lettre(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool est_chiffre(char c) { return c >= '0' && c <= '9'; }
bool est_hex(char c) {
    return est_chiffre(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool est_non_reserve(char c) {
    return est_lettre(c) || est_chiffre(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool est_sous_delimiteur(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
char minuscule(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string en_minuscules(std::string_view texte) {
    std::string sortie(texte);
    for (char& c : sortie) c = minuscule(c);
    return sortie;
}

// Every "%" opens an escape of two hexadecimal digits.
bool echappements_valides(std::string_view texte) {
    // The bound is tested before the digits are read, so "%4" at the end of the text is refused
    // without reading past it.
    for (std::size_t i = 0; i < texte.size(); ++i)
        if (texte[i] == '%' &&
            (i + 2 >= texte.size() || !est_hex(texte[i + 1]) || !est_hex(texte[i + 2])))
            return false;
    return true;
}

// The loop lets "%" through, and the escape check then makes sure that two digits follow it. An
// empty text passes.
bool utilisateur_valide(std::string_view texte) {
    for (char c : texte)
        if (!est_non_reserve(c) && !est_sous_delimiteur(c) && c != ':' && c != '%') return false;
    return echappements_valides(texte);
}

// A host name: letters, digits, "-", ".", "_", "~" only. Escapes and the other characters that
// RFC 3986 tolerates in a name are refused: resolvers and browsers disagree on them.
bool nom_hote_valide(std::string_view texte) {
    if (texte.empty()) return false;
    for (char c : texte)
        if (!est_non_reserve(c)) return false;
    return true;
}

bool ipv6_valide(std::string_view texte) {
    // INET6_ADDRSTRLEN counts the final null, hence ">=".
    if (texte.empty() || texte.size() >= INET6_ADDRSTRLEN) return false;
    for (char c : texte)
        if (!est_hex(c) && c != ':' && c != '.') return false;  // no zone ("%25eth0")
    // inet_pton needs a null-terminated string, which a view does not promise. The filter above
    // has already refused a null inside the text, which would have ended the copy early.
    const std::string copie(texte);
    in6_addr adresse{};
    return ::inet_pton(AF_INET6, copie.c_str(), &adresse) == 1;
}

// 1 to 65535, decimal digits only.
std::optional<std::uint16_t> lire_port(std::string_view texte) {
    // Five digits at most keep the value within 99999, so the sum cannot overflow; "00080" still
    // reads as 80.
    if (texte.empty() || texte.size() > 5) return std::nullopt;
    unsigned valeur = 0;
    for (char c : texte) {
        if (!est_chiffre(c)) return std::nullopt;
        valeur = valeur * 10 + static_cast<unsigned>(c - '0');
    }
    if (valeur == 0 || valeur > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(valeur);
}

// Percent-encodes every byte that `garder` does not keep; `espace_plus` writes a space as "+".
template <class Garder>
std::string encoder(std::string_view texte, Garder garder, bool espace_plus) {
    std::string sortie;
    sortie.reserve(texte.size());
    for (char c : texte) {
        if (garder(c)) {
            sortie += c;
        } else if (espace_plus && c == ' ') {
            sortie += '+';
        } else {
            // Made unsigned first: a negative char would give a negative index after the shift.
            // Byte 0xE9 becomes "%E9".
            const auto octet = static_cast<unsigned char>(c);
            sortie += '%';
            sortie += CHIFFRES_HEX[octet >> 4];
            sortie += CHIFFRES_HEX[octet & 0x0F];
        }
    }
    return sortie;
}

}  // namespace

Resultat<Url> analyser_url(std::string_view texte) {
    // Spaces and ASCII control characters are refused anywhere in the address. Bytes from 0x80
    // pass here and are refused only in the authority.
    for (char c : texte) {
        const auto octet = static_cast<unsigned char>(c);
        if (octet <= 0x20 || octet == 0x7F) return erreur(ADRESSE_INVALIDE);
    }

    Url url;
    // The first ":" ends the scheme, so "localhost:8080" is refused for having the scheme
    // "localhost".
    const std::size_t deux_points = texte.find(':');
    if (deux_points == std::string_view::npos) return erreur(ADRESSE_INVALIDE);
    url.schema = en_minuscules(texte.substr(0, deux_points));
    if (url.schema != "http" && url.schema != "https") return erreur(ADRESSE_INVALIDE);
    std::string_view reste = texte.substr(deux_points + 1);
    if (!reste.starts_with("//")) return erreur(ADRESSE_INVALIDE);
    reste.remove_prefix(2);

    const std::size_t fin_autorite = std::min(reste.find_first_of("/?#"), reste.size());
    std::string_view autorite = reste.substr(0, fin_autorite);
    reste.remove_prefix(fin_autorite);
    for (char c : autorite)
        if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return erreur(ADRESSE_INVALIDE);

    // The user part comes off before the port is looked for, because it may hold a ":" of its own:
    // "u:p@h:81" must give host "h" and port 81.
    if (const std::size_t arobase = autorite.find('@'); arobase != std::string_view::npos) {
        if (autorite.find('@', arobase + 1) != std::string_view::npos)
            return erreur(ADRESSE_INVALIDE);
        url.utilisateur = std::string(autorite.substr(0, arobase));
        if (!utilisateur_valide(url.utilisateur)) return erreur(ADRESSE_INVALIDE);
        autorite.remove_prefix(arobase + 1);
    }

    std::string_view hote;
    std::optional<std::string_view> port;
    // An IPv6 address is full of colons, so its end is found by the bracket. "[::1]:8443" gives
    // host "[::1]", brackets kept, and port "8443".
    if (autorite.starts_with('[')) {
        const std::size_t fermeture = autorite.find(']');
        if (fermeture == std::string_view::npos || !ipv6_valide(autorite.substr(1, fermeture - 1)))
            return erreur(ADRESSE_INVALIDE);
        hote = autorite.substr(0, fermeture + 1);
        const std::string_view apres = autorite.substr(fermeture + 1);
        if (!apres.empty()) {
            if (apres.front() != ':') return erreur(ADRESSE_INVALIDE);
            port = apres.substr(1);
        }
    } else {
        const std::size_t separateur = autorite.find(':');
        hote = autorite.substr(0, separateur);
        // "h:" sets a port that is present but empty, which lire_port then refuses; without a ":"
        // the port stays unset.
        if (separateur != std::string_view::npos) port = autorite.substr(separateur + 1);
        if (!nom_hote_valide(hote)) return erreur(ADRESSE_INVALIDE);
    }
    url.hote = en_minuscules(hote);
    if (port) {
        const auto valeur = lire_port(*port);
        if (!valeur) return erreur(ADRESSE_INVALIDE);
        // https with 443 leaves url.port unset, while http with 443 keeps it.
        const std::uint16_t defaut = url.schema == "https" ? 443 : 80;
        if (*valeur != defaut) url.port = valeur;
    }

    // Path up to "?", query up to "#", fragment to the end. A backslash in the path is refused:
    // browsers read it as "/", other readers as a plain character.
    const std::size_t fin_chemin = std::min(reste.find_first_of("?#"), reste.size());
    const std::string_view chemin = reste.substr(0, fin_chemin);
    if (chemin.find('\\') != std::string_view::npos || !echappements_valides(chemin))
        return erreur(ADRESSE_INVALIDE);
    url.chemin = chemin.empty() ? "/" : std::string(chemin);
    reste.remove_prefix(fin_chemin);
    if (reste.starts_with('?')) {
        const std::size_t fin_requete = std::min(reste.find('#'), reste.size());
        // The "?" itself is left out: "?a=1#b" gives "a=1". A lone "?" gives a query that is
        // present but empty, unlike an address with none. Parts are stored as written, with their
        // escapes not decoded.
        url.requete = std::string(reste.substr(1, fin_requete - 1));
        reste.remove_prefix(fin_requete);
    }
    if (reste.starts_with('#')) url.fragment = std::string(reste.substr(1));
    if ((url.requete && !echappements_valides(*url.requete)) ||
        (url.fragment && !echappements_valides(*url.fragment)))
        return erreur(ADRESSE_INVALIDE);
    return url;
}

// Leaves out the user part. An IPv6 host from analyser_url still has its brackets, so the port can
// follow directly.
std::string origine(const Url& url) {
    if (url.port) return fmt::format("{}://{}:{}", url.schema, url.hote, *url.port);
    return fmt::format("{}://{}", url.schema, url.hote);
}

// Compares text, ignoring ASCII case, and not the port. An IPv6 host must be given with its
// brackets and in the same spelling.
bool meme_hote(const Url& url, std::string_view hote) {
    if (url.hote.size() != hote.size()) return false;
    for (std::size_t i = 0; i < hote.size(); ++i)
        if (minuscule(url.hote[i]) != minuscule(hote[i])) return false;
    return true;
}

// For a single component, not a whole address: "/" becomes "%2F" and a space "%20".
std::string encoder_composant_url(std::string_view texte) {
    return encoder(texte, est_non_reserve, false);
}

std::string encoder_formulaire(std::string_view texte) {
    // Unlike encoder_composant_url, this keeps "*" and encodes "~". A literal "+" becomes "%2B",
    // so it cannot be mistaken for an encoded space.
    const auto garder = [](char c) {
        return est_lettre(c) || est_chiffre(c) || c == '*' || c == '-' || c == '.' || c == '_';
    };
    return encoder(texte, garder, true);
}

// Both sides are encoded before being joined, so an "&" or "=" inside them cannot pass for a
// separator: "a b" with "1&2" adds "a+b=1%262". Repeated names are all kept, in call order.
Requete& Requete::ajouter(std::string_view nom, std::string_view valeur) {
    if (!texte_.empty()) texte_ += '&';
    texte_ += encoder_formulaire(nom);
    texte_ += '=';
    texte_ += encoder_formulaire(valeur);
    return *this;
}

}  // namespace quorlin::commun::url
