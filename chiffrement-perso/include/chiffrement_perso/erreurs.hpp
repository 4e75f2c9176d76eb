#pragma once
// The library's failures: ErreurPerso, one case per kind of refusal, each with its finished French
// sentence; ErreurService adds what can go wrong talking to the relay. The conversions at the end
// turn failures of the MLS side into ErreurPerso at the one place where they happen.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "commun/resultat.hpp"

namespace quorlin::perso::erreurs {

using commun::erreur;
using commun::Resultat;

// The cases in their fixed order: the index of the variant is the case number. A case that
// carries a text (what was malformed, the member identity, the contact's account id, the MLS
// side's own description) holds it in `texte`.
template <std::size_t N>
struct CasSimple {
    bool operator==(const CasSimple&) const = default;
};
template <std::size_t N>
struct CasTexte {
    std::string texte;
    bool operator==(const CasTexte&) const = default;
};

using FormatInvalide = CasTexte<0>;
using SignatureInvalide = CasSimple<1>;
using AppareilNonAtteste = CasSimple<2>;
using ConversationInconnue = CasSimple<3>;
using RetireDeConversation = CasSimple<4>;
using AppareilInconnu = CasTexte<5>;  // "compteId/appareilId"
using CleContactChangee = CasTexte<6>;
using WelcomeInattendu = CasSimple<7>;
using PreuveAjoutInvalide = CasSimple<8>;
using MembreNonVerifie = CasSimple<9>;
using CodeRecuperationIncorrect = CasSimple<10>;
using PreuveRefusee = CasTexte<11>;
using PieceAlteree = CasSimple<12>;
using AucunChangementEnAttente = CasSimple<13>;
using Mls = CasTexte<14>;

using ErreurPerso =
    std::variant<FormatInvalide, SignatureInvalide, AppareilNonAtteste, ConversationInconnue,
                 RetireDeConversation, AppareilInconnu, CleContactChangee, WelcomeInattendu,
                 PreuveAjoutInvalide, MembreNonVerifie, CodeRecuperationIncorrect, PreuveRefusee,
                 PieceAlteree, AucunChangementEnAttente, Mls>;

template <class T>
using ResultatPerso = Resultat<T, ErreurPerso>;

// The sentence shown to the user, with the carried text in place.
std::string formater_erreur_perso(const ErreurPerso& erreur);

// Failures of a request to the relay.
struct Transport {
    std::string texte;  // no HTTP answer came; the transport's own description
    bool operator==(const Transport&) const = default;
};
struct Statut {
    std::uint16_t statut;
    std::string erreur;  // the reply's "erreur" text, empty when it has none
    bool operator==(const Statut&) const = default;
};
struct Perso {
    ErreurPerso erreur;
    bool operator==(const Perso&) const = default;
};
// The state could not be written; the operation stopped before sending anything that relies on it.
struct Sauvegarde {
    std::string texte;  // the save hook's own description
    bool operator==(const Sauvegarde&) const = default;
};
using ErreurService = std::variant<Transport, Statut, Perso, Sauvegarde>;

// What the transport got for one request: a status and the body parsed as JSON (null when empty
// or not JSON).
struct ReponseRelais {
    std::uint16_t statut;
    nlohmann::json corps;
};

// The body of a 2xx answer unchanged, whatever its shape; any other status becomes Statut; the
// transport's failure (the error text of `issue`) becomes Transport.
Resultat<nlohmann::json, ErreurService> verifier_reponse_service(
    const Resultat<ReponseRelais>& issue);

// Failures of the MLS side, mapped where they occur.
ErreurPerso erreur_stockage_mls(std::string_view genre);
ErreurPerso erreur_welcome_mls(std::string_view texte);
ErreurPerso erreur_identifiant_groupe();
ErreurPerso erreur_lecture_charge();
ErreurPerso erreur_fusion_mls(std::string_view texte);
ErreurPerso erreur_signature_charge();

}  // namespace quorlin::perso::erreurs
