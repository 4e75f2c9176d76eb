#pragma once
// Handing a call to someone else, and joining calls: blind transfer, transfer of a ringing call,
// attended transfer (the client held while a colleague is consulted), three-way call. The pure
// decisions take the main state; the operations behind the page's commands take the core, decide
// under the lock, then carry the actions out and publish.

#include "coeur/actions.hpp"
#include "coeur/coeur.hpp"
#include "commun/resultat.hpp"
#include "commun/temps.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::coeur::transferts {

using commun::temps::Instant;

// A transfer note, tidied: 1 to 3 non-blank lines (CR LF read as LF), each without control
// characters and trimmed, joined by LF, at most 280 characters; none otherwise.
std::optional<std::string> normaliser_note_transfert(std::string_view note);

// The number of the station of this office `cible` names: a SIP address on the account's host
// that the transfer destinations list as a station, the only kind a note can reach. Takes the
// main lock.
std::optional<std::string> trouver_poste_destinataire(coeur::Coeur& coeur, std::string_view cible);

commun::Resultat<actions::Actions> preparer_transfert_assiste(coeur::EtatCoeur& etat, std::string_view id,
                                                              std::string_view cible, Instant maintenant,
                                                              bool conference);

// The client's call and its consultation leg, by index in the call list.
struct PaireTransfert {
    std::size_t client = 0;
    bool jambeTrouvee = false;
    std::size_t jambe = 0;
};
std::optional<PaireTransfert> trouver_paire_transfert(const std::vector<appel::Appel>& appels, std::string_view id);

commun::Resultat<actions::Actions> conclure_transfert_assiste(coeur::EtatCoeur& etat, std::string_view id);

// The calls are resumed and the engine asked to join them; they become conference legs only once
// it has (conference_acceptee), so that a refusal never shows them joined.
commun::Resultat<actions::Actions> demarrer_conference(std::vector<appel::Appel>& appels, std::string_view id);
// The engine joined the calls: the open answered calls become conference legs, when at least two
// are left. True when one changed.
bool conference_acceptee(std::vector<appel::Appel>& appels);

// The user's wording of an engine's transfer refusal.
std::string texte_refus_transfert(std::string_view raison);

// The engine's report that a transfer failed.
actions::Actions traiter_transfert_echoue(coeur::EtatCoeur& etat, std::string_view idMoteur,
                                          const std::optional<std::string>& raison);

// The dial address of a transfer target.
commun::Resultat<std::string> uri_cible_transfert(const coeur::EtatCoeur& etat, std::string_view cible);

// The engine did not start the attended transfer of the open call `a` (it refused it, or dialled
// nothing in time): the program holds the client and dials the colleague itself, on the address
// the preparation accepted, and the transfer is no longer the engine's. None when `a` has no such
// transfer waiting, or when its target gives no address (nothing changes then).
std::optional<actions::Actions> consulter_sans_le_moteur(coeur::EtatCoeur& etat, appel::Appel& a);

// ----- Operations behind the page's commands ------------------------------------------------

// A note given with it waits in the core, for a station of this office, until the transfer
// completes: the completion posts it to the switchboard first.
commun::Resultat<std::string> lancer_transfert_assiste(const std::shared_ptr<coeur::Coeur>& coeur,
                                                       std::string_view id, std::string_view cible,
                                                       const std::optional<std::string>& note = std::nullopt);
commun::Resultat<void> basculer(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view id);
commun::Resultat<void> annuler_transfert_assiste(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view id);
commun::Resultat<void> finir_transfert_assiste(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view id);
commun::Resultat<void> inviter(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view id, std::string_view cible);
commun::Resultat<void> conference(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view id);
commun::Resultat<void> quitter_conference(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view id);
commun::Resultat<void> transferer_avant_reponse(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view id,
                                                std::string_view cible);
inline constexpr std::string_view SONNE_ENCORE = "L'appel sonne encore : utilisez le transfert avant réponse.";

// The blind transfer of an established call toward `cible`: the call keeps the address and the
// target as given, and goes to phase "transfert". A ringing call is refused (the transfer of a
// ringing call is another command). Main lock held.
commun::Resultat<actions::Actions> preparer_transfert_aveugle(coeur::EtatCoeur& etat, std::string_view id,
                                                              std::string_view cible);

// A blind transfer of an established call.
commun::Resultat<void> transferer_aveugle(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view id,
                                          std::string_view cible);

}  // namespace quorlin::coeur::transferts
