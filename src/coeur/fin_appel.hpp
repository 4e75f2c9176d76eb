#pragma once
// The end of a call, in one place: the call is marked finished, its office-service "FIN" event and
// its history line are built, it is unlinked from a transfer or a three-way call, and its
// recording is handed over once ready. Also the outcome of a call and the data of every
// office-service call event. Everything runs under the main lock and only collects actions.

#include "coeur/actions.hpp"
#include "coeur/coeur.hpp"
#include "coeur/historique.hpp"
#include "commun/temps.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::coeur::fin_appel {

using commun::temps::Instant;

actions::Actions clore_appel(coeur::EtatCoeur& etat, std::size_t index, std::optional<std::string> raison,
                             Instant maintenant);

// Hands the recording of a finished call over once: when every file was closed, or 5 whole
// seconds after the end.
actions::Actions verifier_enregistrement_pret(std::vector<appel::Appel>& appels, std::size_t index, Instant maintenant);

struct Issue {
    std::uint64_t duree = 0;  // whole seconds from answer to end
    historique::IssueAppel issue = historique::IssueAppel::NonRepondu;
    bool operator==(const Issue&) const = default;
};
Issue calculer_issue_appel(const appel::Appel& appel, Instant maintenant);

// Why a call was not answered, from the engine's closing reason: "inconnu", "occupé", "refusé" or
// "injoignable" for a SIP failure code; nothing for a call cancelled or hung up here, or a reason
// without a code.
std::optional<std::string> motif_echec(std::string_view raison);

// The SIP address of the call's party, without parameters, when its number is no phone number
// (a user name): a call-back must reach that address, not digits taken from it.
std::optional<std::string> adresse_de_rappel(const appel::Appel& appel);

// "SONNE", "DECROCHE" or "FIN" for the call, with a fresh event id.
actions::EvenementVelmorand construire_evenement_appel(const coeur::EtatCoeur& etat, const appel::Appel& appel,
                                                       std::string_view type, Instant maintenant);

}  // namespace quorlin::coeur::fin_appel
