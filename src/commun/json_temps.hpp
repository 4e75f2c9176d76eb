#pragma once
// Instants in JSON records: an RFC 3339 text in UTC, as commun::temps writes it ("Z", and a
// fraction of 3, 6 or 9 digits only when the instant has one). Read from any RFC 3339 text with
// its offset, converted to UTC; a text that does not parse fails with the date-time reader's own
// message.

#include "commun/json.hpp"
#include "commun/temps.hpp"

namespace quorlin::commun::json {

template <>
struct Convertisseur<temps::Instant> {
    static Resultat<temps::Instant, ErreurJson> lire(const Valeur& v, const Contexte& contexte) {
        const auto* texte = v.get_ptr<const std::string*>();
        if (!texte) return contexte.type_invalide(v, "an RFC 3339 formatted date and time string");
        auto instant = temps::lire_rfc3339(*texte);
        if (!instant) return contexte.erreur_sur(v, instant.erreur());
        return instant.valeur();
    }
    static Valeur ecrire(const temps::Instant& instant) { return temps::rfc3339_utc(instant); }
};

}  // namespace quorlin::commun::json
