/*
 * Runs synchronisation passes with the relay and turns their outcome into JSON events.
 * synchroniser_appareil has preparer build the request under the state lock, sends it with that
 * lock released so a long wait does not hold up the other commands, then gives a 200 reply to
 * appliquer, which locks again. The space may have changed or closed in between, so both halves
 * load it when absent, and appliquer checks afresh which conversations are still followed. Events
 * of the directory refresh travel from the first half to the answer. e2e_synchroniser is the other
 * route: it does all its work inside the command frame.
 */
#include "e2e/synchronisation.hpp"

#include "chiffrement_perso/conversations.hpp"
#include "commun/crypto.hpp"
#include "commun/http.hpp"
#include "commun/json_profondeur.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

namespace quorlin::e2e::synchronisation {
namespace {

using commun::json::Valeur;
using perso::appareil::Evenements;
using perso::appareil::Json;
namespace ev = perso::appareil::evenement;

// Joins lambdas into one callable, so std::visit picks the one matching the event's type. As
// serialiser_evenement passes no catch-all lambda, a new event type does not compile until it gets
// its own.
template <class... F>
struct Surcharges : F... {
    using F::operator()...;
};
template <class... F>
Surcharges(F...) -> Surcharges<F...>;

Valeur objet(std::string_view type) {
    Valeur o = Valeur::object();
    o.emplace("type", type);
    return o;
}

// The shape shared by all outcomes of a pass that are not errors. The state is "ok", "suite",
// "remplacee" or "limite"; only "limite" comes with a delay, the others carry null.
Valeur reponse_passe(Valeur nouveaux, std::string_view etat_passe, std::optional<std::uint64_t> reessayer) {
    Valeur o = Valeur::object();
    o.emplace("nouveaux", std::move(nouveaux));
    o.emplace("etat", etat_passe);
    o.emplace("reessayerDans", reessayer ? Valeur(*reessayer) : Valeur(nullptr));
    return o;
}

// Null for a missing key and also when o is not an object, so a reply of any shape can be probed.
// The pointer borrows from o.
const Json* membre(const Json& o, const char* cle) {
    if (!o.is_object()) return nullptr;
    auto t = o.find(cle);
    return t != o.end() ? &*t : nullptr;
}

// Known here and not left: a conversation whose reply this device applies.
bool suivie(const perso::client::ClientPerso& client, const std::string& id) {
    auto info = client.groupes.find(id);
    return info != client.groupes.end() && !info->second.retire;
}

// What the pass prepared under the lock.
struct Preparation {
    // Kept aside until the relay has answered, then placed ahead of the reply's own events.
    Evenements actualisation;
    Json corps;
};

// attendre is a copy: lowering it to 0 here changes the body sent, not the caller's value.
commun::Resultat<Preparation> preparer(etat::EtatE2e& etat, std::uint8_t attendre) {
    std::lock_guard verrou(etat.verrou_etat);
    if (!etat.espace)
        if (auto charge = etat::charger_contexte_e2e(etat); !charge) return commun::erreur(std::move(charge).erreur());
    auto& espace = *etat.espace;
    auto& contexte = espace.contexte;
    const auto maintenant = etat.horloge();
    Preparation p;
    bool actualisee = false;
    if (!espace.derniere_actualisation_annuaire ||
        maintenant - *espace.derniere_actualisation_annuaire >= ACTUALISATION) {
        // Set on the attempt rather than on success, so the context is also saved after a refresh
        // that failed partway.
        actualisee = true;
        // A failed refresh is tried again at the next pass; this one goes on without it.
        if (auto releve = perso::appareil::actualiser_annuaire(contexte, {contexte.client.compteId})) {
            p.actualisation = std::move(releve).valeur();
            espace.derniere_actualisation_annuaire = maintenant;
        }
    }
    // A conversation paused at T is skipped while less than PAUSE has elapsed, and is asked for
    // again from exactly PAUSE on.
    std::erase_if(espace.conversations_en_pause, [&](const auto& e) { return maintenant - e.second >= PAUSE; });
    Json curseurs = Json::object();
    std::size_t prises = 0;
    for (const auto& id : perso::conversations::lister_conversations_actives(contexte.client)) {
        if (espace.conversations_en_pause.contains(id)) continue;
        // Paused conversations were skipped before this count, so they use up no place. The test
        // reads the count before raising it: with a maximum of 2, the third candidate finds 2 and
        // ends the loop, leaving two cursors.
        if (prises++ == CONVERSATIONS_MAX) break;
        auto c = contexte.curseurs.find(id);
        // An explicit null marks a conversation with no cursor recorded yet; it still has to
        // appear in the request.
        curseurs[id] = c != contexte.curseurs.end() ? Json(c->second) : Json(nullptr);
    }
    // A block met meanwhile (by a send, an add, a removal) is told without waiting for news.
    if (!contexte.blocages_a_signaler.empty()) attendre = 0;
    p.corps = {{"appareilId", contexte.client.appareilId}, {"curseurs", std::move(curseurs)},
               {"attendre", attendre}, {"limite", 200}};
    if (actualisee)
        if (auto sauve = etat::enregistrer_etat_e2e(etat, contexte); !sauve) return commun::erreur(sauve.erreur());
    return p;
}

// Applies a 200 reply: its events, or the text of the first failure (what was applied stays).
commun::Resultat<Valeur> appliquer(etat::EtatE2e& etat, const Json& reponse, Evenements actualisation) {
    std::lock_guard verrou(etat.verrou_etat);
    if (!etat.espace)
        if (auto charge = etat::charger_contexte_e2e(etat); !charge) return commun::erreur(std::move(charge).erreur());
    auto& espace = *etat.espace;
    auto& contexte = espace.contexte;
    bool suite = false;
    if (const Json* s = membre(reponse, "suite")) suite = s->is_boolean() && s->get<bool>();
    const Json* groupes = membre(reponse, "groupes");
    // From here on, a non-null groupes is an object, which the find and items calls below depend
    // on.
    if (groupes != nullptr && !groupes->is_object()) groupes = nullptr;

    Evenements evenements;
    std::set<std::string> arretees;
    // Run on the spot as a lambda so that a failure leaves only these steps: the save after it
    // still happens and keeps what was applied before the failure.
    auto issue = [&]() -> perso::appareil::ResultatService<void> {
        if (const Json* welcomes = membre(reponse, "welcomes"); welcomes != nullptr && welcomes->is_array()) {
            for (const Json& welcome : *welcomes) {
                const std::string conversation = transport::lire_texte(welcome, "conversationId");
                // Stays empty when the reply lists no devices for this conversation, which
                // traiter_welcome can tell apart from a list that is present but has no entries.
                std::optional<std::vector<std::string>> appareils;
                if (groupes != nullptr)
                    if (auto g = groupes->find(conversation); g != groupes->end())
                        if (const Json* liste = membre(*g, "appareils"); liste != nullptr && liste->is_array()) {
                            appareils.emplace();
                            for (const Json& a : *liste)
                                if (auto id = perso::appareil::lire_appareil_id_json(a)) appareils->push_back(*id);
                        }
                // Marks where this welcome's events begin. With 3 events before and 5 after, only
                // those at positions 3 and 4 are searched for a join.
                const std::size_t avant = evenements.size();
                if (auto fait = perso::appareil::traiter_welcome(contexte, welcome, appareils, evenements); !fait)
                    return fait;
                // The cursors were sent before this join, so the request could not ask for the new
                // conversation's messages. Forcing suite reports that more is to come, and also
                // puts off the commit and removal steps below.
                if (std::any_of(evenements.begin() + static_cast<std::ptrdiff_t>(avant), evenements.end(),
                                [](const auto& e) { return std::holds_alternative<ev::Rejoint>(e); }))
                    suite = true;
            }
        }
        // Comes after the welcomes, so that a conversation joined just above can already count as
        // followed here.
        if (const Json* messages = membre(reponse, "messages"); messages != nullptr && messages->is_object()) {
            for (const auto& [conversation, liste] : messages->items()) {
                if (!suivie(contexte.client, conversation)) continue;
                const Json page = liste.is_array() ? liste : Json::array();
                auto arrete = perso::appareil::appliquer_messages(contexte, conversation, page, evenements);
                if (!arrete) return commun::erreur(arrete.erreur());
                // The conversation stopped on something it cannot pass yet. The pause keeps it out
                // of the next requests until it expires or a trust command clears it; arretees
                // keeps it out of the remaining steps of this pass.
                if (*arrete) {
                    espace.conversations_en_pause[conversation] = etat.horloge();
                    arretees.insert(conversation);
                }
            }
        }
        // Once the relay has handed over everything, a commit of this device still pending went
        // unanswered: it is sent again, before any removal (none can be built on a pending commit).
        if (!suite)
            for (const auto& conversation : perso::conversations::lister_conversations_actives(contexte.client))
                if (!arretees.contains(conversation))
                    (void)perso::appareil::reprendre_commit_en_attente(contexte, conversation);
        // Removals wait for a reply with nothing left to fetch, and skip conversations that
        // stopped or that this device has left, possibly through the messages just applied.
        if (!suite && groupes != nullptr)
            for (const auto& [conversation, groupe] : groupes->items()) {
                if (arretees.contains(conversation) || !suivie(contexte.client, conversation)) continue;
                const Json* a_retirer = membre(groupe, "aRetirer");
                perso::appareil::retirer_appareils(contexte, conversation, a_retirer ? *a_retirer : Json(nullptr));
            }
        return {};
    }();
    // Saved before the outcome is examined, since messages applied ahead of a failure have already
    // changed the context. If both fail, the save's error is the one returned.
    auto sauve = etat::enregistrer_etat_e2e(etat, contexte);
    if (!sauve || !issue) {
        // An error answer carries no events, so garder_blocages gets them before they are lost; on
        // success signaler_blocages takes its place and the list is returned.
        perso::appareil::garder_blocages(contexte, evenements);
        if (!sauve) return commun::erreur(sauve.erreur());
        return commun::erreur(transport::message_erreur_e2e(issue.erreur()));
    }
    perso::appareil::signaler_blocages(contexte, evenements);
    actualisation.insert(actualisation.end(), std::make_move_iterator(evenements.begin()),
                         std::make_move_iterator(evenements.end()));
    return reponse_passe(serialiser_evenements(actualisation), suite ? "suite" : "ok", std::nullopt);
}

}  // namespace

// "type" names the kind of event, and the other keys are that event's fields under their own
// names.
Valeur serialiser_evenement(const perso::appareil::EvenementE2e& evenement) {
    return std::visit(
        Surcharges{
            [](const ev::Message& e) {
                Valeur o = objet("message");
                o.emplace("message", etat::serialiser_message_local(e.message));
                return o;
            },
            [](const ev::Membres& e) {
                Valeur o = objet("membres");
                o.emplace("conversation_id", e.conversation_id);
                o.emplace("ajoutes", e.ajoutes);
                o.emplace("retires", e.retires);
                o.emplace("moi_retire", e.moi_retire);
                return o;
            },
            [](const ev::Rejoint& e) {
                Valeur o = objet("rejoint");
                o.emplace("conversation_id", e.conversation_id);
                return o;
            },
            [](const ev::Bloquee& e) {
                Valeur o = objet("bloquee");
                o.emplace("conversation_id", e.conversation_id);
                o.emplace("raison", e.raison);
                return o;
            },
            [](const ev::CleChangee& e) {
                Valeur o = objet("cleChangee");
                o.emplace("compte_id", e.compte_id);
                o.emplace("etait_verifie", e.etait_verifie);
                return o;
            },
            [](const ev::CleAConfirmer& e) {
                Valeur o = objet("cleAConfirmer");
                o.emplace("compte_id", e.compte_id);
                return o;
            },
            [](const ev::RemplacementEnAttente& e) {
                Valeur o = objet("remplacementEnAttente");
                o.emplace("compte_id", e.compte_id);
                return o;
            },
            [](const ev::WelcomeEcarte& e) {
                Valeur o = objet("welcomeEcarte");
                o.emplace("raison", e.raison);
                return o;
            },
        },
        evenement);
}

Valeur serialiser_evenements(const Evenements& evenements) {
    Valeur liste = Valeur::array();
    for (const auto& e : evenements) liste.push_back(serialiser_evenement(e));
    return liste;
}

// Reads a whole number of seconds, with one leading "+" allowed: "120" gives 120 and "+5" gives 5,
// while "-1", "12 s", an HTTP date or an empty value give nothing.
std::optional<std::uint64_t> lire_retry_after(std::string_view valeur) {
    for (char c : valeur)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    if (valeur.starts_with('+')) valeur.remove_prefix(1);
    if (valeur.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [fin, code] = std::from_chars(valeur.data(), valeur.data() + valeur.size(), n);
    // Tested before the overflow, because from_chars moves past all the digits even when the
    // number is too large: twenty nines give the largest integer, but twenty nines followed by "x"
    // are refused.
    if (fin != valeur.data() + valeur.size()) return std::nullopt;
    // A wait too long for the integer is still a wait the relay asked for: the largest one, which
    // the caller lowers to its bound.
    if (code == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    if (code != std::errc()) return std::nullopt;
    return n;
}

Valeur passe_sans_nouveaute() { return reponse_passe(Valeur::array(), "ok", std::nullopt); }

commun::Resultat<Valeur> synchroniser_appareil(etat::EtatE2e& etat, std::optional<std::uint8_t> demande) {
    // No request means the longest wait, and a longer one is cut down to ATTENTE_MAX.
    const std::uint8_t attendre = std::min<std::uint8_t>(demande.value_or(ATTENTE_MAX), ATTENTE_MAX);
    auto preparation = preparer(etat, attendre);
    if (!preparation) return commun::erreur(std::move(preparation).erreur());

    const auto injoignable = [] { return commun::erreur(std::string(transport::INJOIGNABLE_REESSAYER)); };
    auto session = transport::lire_session_e2e(*etat.coffre);
    // A missing session or a base that verifier_base refuses gets the same answer as a failed
    // connection, and no request leaves.
    if (!session || !transport::verifier_base(session->base)) return injoignable();
    commun::http::Requete requete;
    requete.methode = "POST";
    requete.url = session->base + std::string(transport::PREFIXE) + "/sync";
    requete.entetes.ajouter("authorization", "Bearer " + session->jeton);
    requete.entetes.ajouter("content-type", "application/json");
    requete.corps_texte(preparation->corps.dump());
    // The relay may hold the request for attendre seconds, so the limit leaves 20 more for the
    // exchange itself: a wait of 10 gives 30. If preparer sent 0 instead, the limit is merely
    // looser than needed.
    requete.delai_total = std::chrono::seconds(attendre + 20);
    // Wiped only now, since the authorization header above is built from it.
    commun::crypto::effacer(session->jeton);
    auto reponse = etat.client_long()->executer(std::move(requete));
    if (!reponse) return injoignable();

    const auto texte = reponse->texte();
    // A body that does not parse becomes null, in which membre finds nothing, so the status alone
    // decides what follows.
    Json corps = commun::json::analyser_borne(texte).value_or(Json(nullptr));
    const std::uint16_t statut = reponse->statut;
    if (statut == 404) return commun::erreur(std::string(APPAREIL_INCONNU));
    // Only this motive makes a 409 a regular outcome; any other 409 falls through to the error
    // below.
    if (statut == 409 && transport::lire_texte(corps, "motif") == "REMPLACEE")
        return reponse_passe(serialiser_evenements(preparation->actualisation), "remplacee", std::nullopt);
    if (statut == 429) {
        std::optional<std::uint64_t> attente;
        if (auto entete = reponse->entete("retry-after")) attente = lire_retry_after(*entete);
        if (!attente)
            if (const Json* r = membre(corps, "reessayerDans"); r != nullptr && r->is_number_unsigned())
                attente = r->get<std::uint64_t>();
        // The header wins over the body's reessayerDans, and 5 stands in when neither can be read.
        // The bounds turn 0 into 1 and 4000 into 300, as they do the largest integer returned on
        // overflow.
        const std::uint64_t secondes = attente ? std::clamp<std::uint64_t>(*attente, 1, 300) : 5;
        return reponse_passe(serialiser_evenements(preparation->actualisation), "limite", secondes);
    }
    if (statut != 200)
        return commun::erreur(transport::message_erreur_e2e(
            perso::erreurs::ErreurService{perso::erreurs::Statut{statut, transport::lire_texte(corps, "erreur")}}));
    return appliquer(etat, corps, std::move(preparation->actualisation));
}

// Answers the bare list of events, without the state and delay that a pass of
// synchroniser_appareil wraps around it.
commun::Resultat<Valeur> e2e_synchroniser(etat::EtatE2e& etat) {
    return etat::executer_sur_espace<Valeur>(etat, [](etat::EspaceOuvert& espace) -> commun::Resultat<Valeur> {
        Evenements evenements;
        if (auto fait = perso::appareil::synchroniser_conversations(espace.contexte, evenements); !fait) {
            perso::appareil::garder_blocages(espace.contexte, evenements);
            return commun::erreur(transport::message_erreur_e2e(fait.erreur()));
        }
        perso::appareil::signaler_blocages(espace.contexte, evenements);
        return serialiser_evenements(evenements);
    });
}

}  // namespace quorlin::e2e::synchronisation
