#pragma once
// What the device layer's operations share: failures wrapped for the service, reply fields read
// leniently, the clock, and the record of the commit this device sent last in a conversation.

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chiffrement_perso/appareil.hpp"

namespace quorlin::perso::appareil::outils {

using erreurs::ErreurPerso;

inline ErreurService perso(ErreurPerso e) { return erreurs::Perso{std::move(e)}; }
inline commun::Erreur<ErreurService> echec(ErreurPerso e) { return commun::erreur(perso(std::move(e))); }

// A reply field of the expected type, else absent (the empty text for texts).
std::string texte(const Json& objet, const char* cle);
const Json* tableau(const Json& objet, const char* cle);

bool est_statut(const ErreurService& e, std::uint16_t statut);
// No answer of the relay's own: the connection failed, or a gateway in front of it answered in
// its place (502, 503, 504), which says nothing of whether the relay took the request.
bool sans_reponse_du_relais(const ErreurService& e);
// Unix time in milliseconds, and in seconds for key-package lifetimes.
std::int64_t maintenant_ms(const ContexteAppareil& contexte);
std::uint64_t maintenant_s(const ContexteAppareil& contexte);
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string encoder_pourcent(std::string_view texte);
void journaliser(const ContexteAppareil& contexte, const std::string& ligne);

// The key of a conversation's entry of one kind (`prefixe`) that the device layer keeps in the
// MLS storage, saved and put back with it.
mls::Octets cle_stockage(std::string_view prefixe, std::string_view conversation_id);

// The commit this device last sent in a conversation, kept with its whole publication (the
// request's body) in the MLS storage (so it is saved and put back with it) until the relay hands
// it back: only a commit with exactly these bytes is this device's own, whatever sender the relay
// names, and a publication whose answer was lost can be sent again as it was.
void garder_commit_propre(ContexteAppareil& contexte, std::string_view conversation_id, const Json& publication);
std::optional<Json> publication_propre(const ContexteAppareil& contexte, std::string_view conversation_id);
std::optional<std::string> commit_propre(const ContexteAppareil& contexte,
                                         std::string_view conversation_id);
void oublier_commit_propre(ContexteAppareil& contexte, std::string_view conversation_id);

// The messages this device sent in a conversation and the relay has not answered for yet, kept
// in the MLS storage (saved and put back with it) from before their request until the relay's
// answer, or their own copy handed back by a fetch, settles them. Each is {"corps": the
// request's body, "genre", "contenu": the plain content, "horodatage"}.
std::vector<Json> envois_en_attente(const ContexteAppareil& contexte, std::string_view conversation_id);
void ecrire_envois(ContexteAppareil& contexte, std::string_view conversation_id, const std::vector<Json>& envois);
// The history record of one of them.
MessageLocal message_envoye(const ContexteAppareil& contexte, std::string_view conversation_id, const Json& envoi);
// A relay message that is the very message this device sent and still waits for: its record,
// no longer waiting. None for any other message.
std::optional<MessageLocal> envoi_rendu(ContexteAppareil& contexte, std::string_view conversation_id,
                                        std::string_view contenu);

// The relay's rank of the commit that closed each of the conversation's last past epochs (as
// many as the group keeps the keys of), kept in the MLS storage (saved and put back with it): a
// past epoch's keys serve only the messages the relay ranked before that commit. A device
// removed by it still holds those keys, and what it writes with them after its removal must not
// be read as its.
void noter_fermeture(ContexteAppareil& contexte, std::string_view conversation_id, std::uint64_t epoque,
                     const std::string& rang);
std::optional<std::string> rang_de_fermeture(const ContexteAppareil& contexte, std::string_view conversation_id,
                                             std::uint64_t epoque);

// A rank as the relay writes it: decimal digits, at most one leading "+", within 64 bits.
std::optional<std::uint64_t> lire_rang(std::string_view texte);

// Notes why the conversation is blocked (`raison_blocage`), in the MLS storage; a conversation
// joined again forgets it.
void noter_blocage(ContexteAppareil& contexte, std::string_view conversation_id, const erreurs::ErreurPerso& raison);
void oublier_blocage(ContexteAppareil& contexte, std::string_view conversation_id);

// The epoch a message was sent in, as its framing says.
std::optional<std::uint64_t> epoque_message(std::string_view contenu);
// Among these relay messages, a commit built on that epoch: the one that opens the next.
bool commit_de_l_epoque_dans(std::span<const Json* const> messages, std::uint64_t epoque);

// Hands `visiter` the messages the relay holds after the message of rank `rang`: `suite` (the
// messages at hand after it, by rank), then the relay's pages after them, by rank, read on as far
// as they go, until it answers; its answer, false when it never does. A conversation the relay
// does not know holds nothing.
ResultatService<bool> parcourir_relais(ContexteAppareil& contexte, std::string_view conversation_id,
                                       const std::string& rang, std::span<const Json* const> suite,
                                       const std::function<std::optional<bool>(const Json&)>& visiter);

// Whether the relay holds a commit built on that epoch ranked after the message of rank `rang`:
// among `suite` (the messages at hand after it, by rank), then in the relay's pages after them,
// read on as far as they go. A conversation the relay does not know holds none.
ResultatService<bool> commit_de_l_epoque_au_relais(ContexteAppareil& contexte, std::string_view conversation_id,
                                                   const std::string& rang, std::span<const Json* const> suite,
                                                   std::uint64_t epoque);

// Whether the commits the relay holds after the message of rank `rang` (see `parcourir_relais`),
// applied in turn to the group as it is, every member no directory attests let in, lead to a
// group without any such member (or without this device): the removal that a member let in
// unchecked is on its way to. The client is left as it was.
ResultatService<bool> retrait_au_relais(ContexteAppareil& contexte, std::string_view conversation_id,
                                        const std::string& rang, std::span<const Json* const> suite);

// The member of the conversation's group its directory does not hold (none when the group does
// not load): see `conversations::membre_hors_annuaire`.
std::optional<std::string> hors_annuaire_du_groupe(ContexteAppareil& contexte, std::string_view conversation_id);

// `relever_messages`, with or without sending again, once the relay has handed everything over,
// a commit of this device still pending.
ResultatService<void> relever(ContexteAppareil& contexte, std::string_view conversation_id, Evenements& evenements,
                              bool reprendre);

// Publishes one commit removing these devices from the group (never this device); false when
// none of them is a member. A failed publication is given up (`abandonner_commit_en_attente`).
ResultatService<bool> retirer_membres(ContexteAppareil& contexte, std::string_view conversation_id,
                                      const std::set<std::string>& appareils);

// The account id of an unknown member identity: the text before its first "/", when it is an id
// that may be asked for.
std::optional<std::string> compte_a_relire(const std::string& identite);

// `essai` again after each refresh of the directory for the account of a member it did not know,
// at most 8 refreshes; their events are appended. A failed refresh is the outer failure.
template <class T, class F>
ResultatService<erreurs::ResultatPerso<T>> avec_relectures(ContexteAppareil& contexte, Evenements& evenements,
                                                           F essai) {
    constexpr int RELECTURES_MAX = 8;
    erreurs::ResultatPerso<T> issue = essai();
    for (int relectures = 0;
         !issue && std::holds_alternative<erreurs::AppareilInconnu>(issue.erreur()) && relectures < RELECTURES_MAX;
         ++relectures) {
        auto compte = compte_a_relire(std::get<erreurs::AppareilInconnu>(issue.erreur()).texte);
        if (!compte) break;
        auto releve = actualiser_annuaire(contexte, {*compte});
        if (!releve) return commun::erreur(releve.erreur());
        evenements.insert(evenements.end(), releve->begin(), releve->end());
        issue = essai();
    }
    return issue;
}

// `essai` again, letting into `admis` one by one each member the directory still does not hold,
// until it passes or fails for another reason (or names a member already let in). A failed
// refresh within `essai` is the outer failure.
template <class T, class F>
ResultatService<erreurs::ResultatPerso<T>> admettre_hors_annuaire(std::set<std::string>& admis,
                                                                  erreurs::ResultatPerso<T> issue, F essai) {
    while (!issue && std::holds_alternative<erreurs::AppareilInconnu>(issue.erreur()) &&
           admis.insert(std::get<erreurs::AppareilInconnu>(issue.erreur()).texte).second) {
        auto encore = essai();
        if (!encore) return commun::erreur(encore.erreur());
        issue = std::move(*encore);
    }
    return issue;
}

}  // namespace quorlin::perso::appareil::outils
