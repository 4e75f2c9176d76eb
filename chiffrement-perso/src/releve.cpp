// Commits published and the conversations' messages fetched and applied, over the relay.

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>
#include <span>

#include "appareil_outils.hpp"
#include "chiffrement_perso/appareil.hpp"
#include "chiffrement_perso/conversations.hpp"
#include "chiffrement_perso/encodage.hpp"
#include "mls/codec.hpp"
#include "mls/structures.hpp"

namespace quorlin::perso::appareil {

using namespace outils;

namespace {

constexpr std::size_t LIMITE_PAGE = 200;

// A page of the conversation's messages (`base` is the conversation's path), ranked after `apres`
// or from the first when it is empty.
std::string chemin_page(std::string_view base, std::string_view apres) {
    std::string chemin = std::string(base) + "/messages?";
    if (!apres.empty()) chemin += "apres=" + encoder_pourcent(apres) + "&";
    return chemin + "limite=" + std::to_string(LIMITE_PAGE);
}

bool deja_applique(const ContexteAppareil& contexte, std::string_view conversation_id,
                   std::string_view rang) {
    auto curseur = contexte.curseurs.find(std::string(conversation_id));
    if (curseur == contexte.curseurs.end()) return false;
    auto c = lire_rang(curseur->second);
    auto r = lire_rang(rang);
    return c && r && *r <= *c;
}

// The message is behind us: the cursor moves past it (never back: a message that waited for a
// commit ranked after it is applied after that commit). A rank that does not read leaves it where
// it is: as the cursor it would count nothing as applied, and every message after it would be
// taken again at whatever rank the relay gives it. It reaches the disk with the page.
void avancer(ContexteAppareil& contexte, std::string_view conversation_id, const std::string& rang) {
    if (lire_rang(rang) && !deja_applique(contexte, conversation_id, rang))
        contexte.curseurs[std::string(conversation_id)] = rang;
}

template <class E>
bool est(const erreurs::ErreurPerso& e) {
    return std::holds_alternative<E>(e);
}

// A commit the relay hands back: this device's own only when it is the very commit it sent.
// Answers true when the message is settled here.
ResultatService<bool> commit_rendu(ContexteAppareil& contexte, std::string_view conversation_id,
                                   const std::string& contenu) {
    auto groupe = client::charger_groupe(contexte.client, conversation_id);
    const bool en_attente = groupe && groupe->commit_en_attente();
    const auto propre = commit_propre(contexte, conversation_id);
    if (propre && *propre == contenu) {
        if (en_attente)
            if (auto fusion = conversations::fusionner_commit_en_attente(contexte.client, conversation_id); !fusion)
                return echec(fusion.erreur());
        oublier_commit_propre(contexte, conversation_id);
        return true;
    }
    if (en_attente && epoque_message(contenu) == groupe->epoque()) {
        // Another commit took this epoch: ours can never apply now.
        if (auto efface = conversations::effacer_commit_en_attente(contexte.client, conversation_id); !efface)
            return echec(efface.erreur());
        oublier_commit_propre(contexte, conversation_id);
    }
    return false;
}

// The group's epoch, when the message belongs to a later one.
std::optional<std::uint64_t> groupe_en_retard(ContexteAppareil& contexte, std::string_view conversation_id,
                                              std::string_view contenu) {
    auto groupe = client::charger_groupe(contexte.client, conversation_id);
    const auto epoque = epoque_message(contenu);
    if (!groupe || !epoque || *epoque <= groupe->epoque()) return std::nullopt;
    return groupe->epoque();
}

bool commit_de_l_epoque(ContexteAppareil& contexte, std::string_view conversation_id, std::string_view contenu) {
    auto groupe = client::charger_groupe(contexte.client, conversation_id);
    return groupe && epoque_message(contenu) == groupe->epoque();
}

// A message of an epoch the group has not reached needs a commit the relay has not handed over
// yet (held back): it waits for it, unless the relay has already handed over messages of the
// group's epoch after it, which shows it out of place (no commit can come before it any more).
bool attend_son_commit(ContexteAppareil& contexte, std::string_view conversation_id, std::string_view contenu,
                       std::span<const Json* const> suite) {
    const auto actuelle = groupe_en_retard(contexte, conversation_id, contenu);
    return actuelle && std::none_of(suite.begin(), suite.end(), [&](const Json* m) {
               const auto e = epoque_message(texte(*m, "contenu"));
               return e && *e <= *actuelle;
           });
}

// A commit the relay ranked after this message could open its epoch: one built on the group's
// current epoch, while the message belongs to a later one.
bool commit_plus_loin(ContexteAppareil& contexte, std::string_view conversation_id, std::string_view contenu,
                      std::span<const Json* const> suite) {
    const auto actuelle = groupe_en_retard(contexte, conversation_id, contenu);
    return actuelle && commit_de_l_epoque_dans(suite, *actuelle);
}

// A message of an epoch whose closing commit was applied here: every message of that epoch the
// relay took came before the commit (it takes a message only for the current epoch), and this
// device applies a conversation's messages in the order of their ranks, so what arrives now was
// written after it, whatever rank the relay gives it: a device that commit removed still holds
// that epoch's keys, and what it writes with them must not be read as its.
bool apres_sa_fermeture(const ContexteAppareil& contexte, std::string_view conversation_id, std::string_view contenu) {
    const auto epoque = epoque_message(contenu);
    return epoque && rang_de_fermeture(contexte, conversation_id, *epoque).has_value();
}

// What became of one message of a page.
enum class IssueMessage {
    Applique,  // applied, ignored or given up: the cursor is past it
    Commit,    // a commit applied: the group is in a new epoch
    Attente,   // its epoch opens with a commit ranked after it
    Arret,     // the page stops here
};

bool bloquee(const ContexteAppareil& contexte, std::string_view conversation_id) {
    auto info = contexte.client.groupes.find(std::string(conversation_id));
    return info != contexte.client.groupes.end() && info->second.bloque;
}

// The page in the order of its ranks, whatever order the relay listed it in (ranks that do not
// read first, as they come).
std::vector<const Json*> par_rang(const Json& messages) {
    std::vector<const Json*> ordre;
    for (const Json& m : messages) ordre.push_back(&m);
    std::stable_sort(ordre.begin(), ordre.end(), [](const Json* a, const Json* b) {
        return lire_rang(texte(*a, "rang")) < lire_rang(texte(*b, "rang"));
    });
    return ordre;
}

// The catch-up's own take on a pending commit: one whose answer does not come, or that another
// commit overtook, is left to the next fetch.
ResultatService<void> reprendre_apres_releve(ContexteAppareil& contexte, std::string_view conversation_id) {
    auto repris = reprendre_commit_en_attente(contexte, conversation_id);
    if (!repris && (sans_reponse_du_relais(repris.erreur()) || est_statut(repris.erreur(), 409))) return {};
    return repris;
}

}  // namespace

ResultatService<void> publier_commit(ContexteAppareil& contexte, std::string_view conversation_id,
                                     std::string_view commit, const std::optional<std::string>& welcome,
                                     std::uint64_t epoque, const std::vector<std::string>& ajoutes,
                                     const std::vector<std::string>& retires) {
    auto segment = composant_chemin(conversation_id);
    if (!segment) return echec(segment.erreur());
    Json liste_ajoutes = Json::array();
    for (const std::string& id : ajoutes) {
        Json a = {{"appareilId", id}};
        if (welcome) a["welcome"] = *welcome;
        liste_ajoutes.push_back(std::move(a));
    }
    const Json publication = {{"epoque", epoque},
                              {"appareilId", contexte.client.appareilId},
                              {"contenu", commit},
                              {"ajoutes", std::move(liste_ajoutes)},
                              {"retires", retires}};
    // Saved with its pending commit before the relay can take it: a restart then still knows the
    // commit when the relay hands it back, and can send it again when it does not.
    garder_commit_propre(contexte, conversation_id, publication);
    if (auto sauve = sauvegarder_etat(contexte); !sauve) return sauve;
    auto reponse = envoyer_requete_e2e(contexte, "POST", "/conversations/" + *segment + "/commits", publication);
    if (!reponse) return commun::erreur(reponse.erreur());
    if (auto fusion = conversations::fusionner_commit_en_attente(contexte.client, conversation_id); !fusion)
        return echec(fusion.erreur());
    return sauvegarder_etat(contexte);
}

void abandonner_commit_en_attente(ContexteAppareil& contexte, std::string_view conversation_id,
                                  const ErreurService& echec) {
    // The relay holds a commit for this epoch, which may be this one (the request reached it
    // twice, the first answer lost): cleared now, it would come back as a commit this device
    // can neither read nor recognise. The next fetch meets that commit, and merges this one or
    // clears it. So with no answer, or a gateway's in the relay's place: a front proxy that times
    // out once the relay stored the commit answers 504.
    if (sans_reponse_du_relais(echec) || est_statut(echec, 409)) return;
    (void)conversations::effacer_commit_en_attente(contexte.client, conversation_id);
    oublier_commit_propre(contexte, conversation_id);
}

// When the relay has handed over everything and a commit of ours is still pending, the relay
// either never took it or has not stored it yet (its answer was lost on the way): the same
// publication goes again. The relay takes one commit per epoch, so it stores ours at most once,
// and a 409 means the epoch has moved on: the commit that took it, ours or another, comes back at
// the next fetch. Dropping the commit here instead would fork this device from a relay that
// stores it late.
ResultatService<void> reprendre_commit_en_attente(ContexteAppareil& contexte, std::string_view conversation_id) {
    auto groupe = client::charger_groupe(contexte.client, conversation_id);
    if (!groupe || !groupe->commit_en_attente()) return {};
    auto segment = composant_chemin(conversation_id);
    if (!segment) return echec(segment.erreur());
    auto publication = publication_propre(contexte, conversation_id);
    if (!publication) {
        // Nothing says what it was: it cannot be sent again, and left pending it would hold the
        // conversation back for good.
        groupe->effacer_commit_en_attente();
        oublier_commit_propre(contexte, conversation_id);
        return sauvegarder_etat(contexte);
    }
    auto reponse =
        envoyer_requete_e2e(contexte, "POST", "/conversations/" + *segment + "/commits", std::move(*publication));
    if (reponse) {
        if (auto fusion = conversations::fusionner_commit_en_attente(contexte.client, conversation_id); !fusion)
            return echec(fusion.erreur());
        return sauvegarder_etat(contexte);
    }
    if (sans_reponse_du_relais(reponse.erreur()) || est_statut(reponse.erreur(), 409))
        return commun::erreur(reponse.erreur());
    abandonner_commit_en_attente(contexte, conversation_id, reponse.erreur());
    return sauvegarder_etat(contexte);
}

ResultatService<bool> appliquer_messages(ContexteAppareil& contexte, std::string_view conversation_id,
                                         const Json& messages, Evenements& evenements) {
    if (!messages.is_array()) return false;
    const std::vector<const Json*> ordre = par_rang(messages);
    const std::string conversation(conversation_id);
    // Why is noted, journalled and told once: a blocked conversation fetched again (a removal, a
    // welcome, a relay handing it over) refuses the same message again.
    const auto bloquer = [&](const std::string& rang, const erreurs::ErreurPerso& cause) {
        const bool deja = raison_blocage(contexte, conversation_id).has_value();
        contexte.client.groupes[conversation].bloque = true;
        contexte.ajouts_en_attente.erase(conversation);
        if (deja) return;
        noter_blocage(contexte, conversation_id, cause);
        const std::string raison = erreurs::formater_erreur_perso(cause);
        journaliser(contexte, "conversation " + conversation + " bloquée au message " + rang + " : " + raison);
        evenements.emplace_back(evenement::Bloquee{conversation, raison});
    };

    // One message; `suite` is what the page holds after it.
    const auto traiter = [&](const Json& message, std::span<const Json* const> suite) -> ResultatService<IssueMessage> {
        const std::string rang = texte(message, "rang");
        const std::string contenu = texte(message, "contenu");
        const bool commit = texte(message, "genre") == "commit";
        // A commit applied closes the epoch it was built on at its rank.
        const auto fermer = [&] {
            contexte.ajouts_en_attente.erase(conversation);
            if (auto epoque = epoque_message(contenu)) noter_fermeture(contexte, conversation_id, *epoque, rang);
            avancer(contexte, conversation_id, rang);
            return IssueMessage::Commit;
        };
        if (commit) {
            auto regle = commit_rendu(contexte, conversation_id, contenu);
            if (!regle) return commun::erreur(regle.erreur());
            if (*regle) return fermer();
        }

        // This device's own message, whose answer was lost: its keys are spent here, and its
        // copy is what says the relay took it.
        if (!commit)
            if (auto propre = envoi_rendu(contexte, conversation_id, contenu)) {
                contexte.historique.push_back(*propre);
                evenements.emplace_back(evenement::Message{std::move(*propre)});
                avancer(contexte, conversation_id, rang);
                return IssueMessage::Applique;
            }

        if (!commit && apres_sa_fermeture(contexte, conversation_id, contenu)) {
            journaliser(contexte, "message " + rang + " de la conversation " + conversation +
                                      " écarté : arrivé après le commit qui a clos son époque");
            avancer(contexte, conversation_id, rang);
            return IssueMessage::Applique;
        }

        // A commit made while the group holds a member let in unchecked must take it out, or lead
        // to one that does: one that leaves it in with no removal after it shows the group has
        // moved on with it, and is not taken.
        std::optional<client::InstantaneClient> avant_commit;
        if (commit && hors_annuaire_du_groupe(contexte, conversation_id))
            avant_commit = client::capturer_client(contexte.client);
        const bool hors_annuaire = avant_commit.has_value();

        std::set<std::string> admis;
        const auto recevoir = [&] {
            return avec_relectures<conversations::MessageTraite>(contexte, evenements, [&] {
                return conversations::recevoir_message(contexte.client, conversation_id, contenu, admis);
            });
        };
        auto tentative = recevoir();
        if (!tentative) return commun::erreur(tentative.erreur());
        erreurs::ResultatPerso<conversations::MessageTraite> issue = std::move(*tentative);

        // A member's commit adding a device that no directory attests even after the refreshes:
        // its owner removed it before this device read the account's list, and the list no
        // longer shows it. Nothing this device holds can check it, and MLS cannot step over a
        // commit: it is let in only on the way to the commit that takes it out, which the relay
        // must already hold after it (the next commit of the group). Until then the cursor stays
        // before it, the conversation not blocked: a later fetch brings the removal.
        if (!issue && commit && !hors_annuaire && est<erreurs::AppareilInconnu>(issue.erreur()) &&
            !bloquee(contexte, conversation_id)) {
            auto groupe = client::charger_groupe(contexte.client, conversation_id);
            bool retrait_tenu = false;
            if (groupe) {
                auto tenu = commit_de_l_epoque_au_relais(contexte, conversation_id, rang, suite, groupe->epoque() + 1);
                if (!tenu) return commun::erreur(tenu.erreur());
                retrait_tenu = *tenu;
            }
            if (!retrait_tenu) {
                const std::string& membre = std::get<erreurs::AppareilInconnu>(issue.erreur()).texte;
                contexte.ajouts_en_attente[conversation] = membre;
                journaliser(contexte, "commit " + rang + " de la conversation " + conversation +
                                          " en attente du retrait de " + membre);
                return IssueMessage::Arret;
            }
            auto admise = admettre_hors_annuaire(admis, std::move(issue), recevoir);
            if (!admise) return commun::erreur(admise.erreur());
            issue = std::move(*admise);
        }
        // One that leaves it in is taken only on the way to a later commit that takes it out,
        // which the relay must already hold.
        if (issue && hors_annuaire)
            if (auto reste = hors_annuaire_du_groupe(contexte, conversation_id)) {
                auto retrait = retrait_au_relais(contexte, conversation_id, rang, suite);
                if (!retrait || !*retrait) {
                    client::remettre_client(contexte.client, std::move(*avant_commit));
                    if (!retrait) return commun::erreur(retrait.erreur());
                    bloquer(rang, erreurs::AppareilInconnu{std::move(*reste)});
                    return IssueMessage::Arret;
                }
            }

        if (!issue) {
            const erreurs::ErreurPerso& e = issue.erreur();
            if (est<erreurs::RetireDeConversation>(e)) return IssueMessage::Arret;
            if (const auto* cle = std::get_if<erreurs::CleContactChangee>(&e)) {
                evenements.emplace_back(evenement::CleAConfirmer{cle->texte});
                return IssueMessage::Arret;
            }
            // Refused for a member that fails the check: the conversation is blocked and the page
            // told. So is a member's commit bringing a device that no directory attests when it
            // cannot be let in on the way to its removal: the group cannot take it, and every
            // later message would wait for it in silence.
            if (est<erreurs::MembreNonVerifie>(e) || bloquee(contexte, conversation_id) ||
                (commit && est<erreurs::AppareilInconnu>(e))) {
                bloquer(rang, e);
                return IssueMessage::Arret;
            }
            // A commit built on the group's epoch that cannot apply: the relay takes one commit
            // per epoch, so the group can never move past it, and every send would meet the
            // relay's 409 in silence.
            if (commit && commit_de_l_epoque(contexte, conversation_id, contenu)) {
                bloquer(rang, e);
                return IssueMessage::Arret;
            }
            // Its epoch opens with a commit the relay ranked after it: it waits for that commit.
            if (commit_plus_loin(contexte, conversation_id, contenu, suite)) return IssueMessage::Attente;
            if (attend_son_commit(contexte, conversation_id, contenu, suite)) return IssueMessage::Arret;
            // Nothing will ever make this message apply: skipped, the group as it was.
            const std::string raison = erreurs::formater_erreur_perso(e);
            journaliser(contexte, "message " + rang + " de la conversation " + conversation + " écarté : " + raison);
            avancer(contexte, conversation_id, rang);
            return IssueMessage::Applique;
        }

        IssueMessage suite_issue = IssueMessage::Applique;
        std::visit(
            [&](auto& traite) {
                using T = std::decay_t<decltype(traite)>;
                if constexpr (std::is_same_v<T, conversations::Application>) {
                    const charge::Preuve& p = traite.preuve;
                    MessageLocal local{conversation, p.idClient, traite.compteId, traite.appareilId,
                                       p.genre,      p.contenu,  p.horodatage,    p};
                    contexte.historique.push_back(local);
                    evenements.emplace_back(evenement::Message{std::move(local)});
                } else if constexpr (std::is_same_v<T, conversations::Commit>) {
                    evenements.emplace_back(evenement::Membres{conversation, traite.ajoutes, traite.retires,
                                                               traite.moi_retire});
                    suite_issue = traite.moi_retire ? IssueMessage::Arret : IssueMessage::Commit;
                }
            },
            issue.valeur());
        if (suite_issue == IssueMessage::Commit) return fermer();
        avancer(contexte, conversation_id, rang);
        return suite_issue;
    };

    // Messages whose epoch opens with a commit ranked after them, tried again once it applied.
    std::vector<const Json*> en_attente;
    for (std::size_t i = 0; i < ordre.size(); ++i) {
        const Json& message = *ordre[i];
        if (deja_applique(contexte, conversation_id, texte(message, "rang"))) continue;
        const auto suite = std::span(ordre).subspan(i + 1);
        auto issue = traiter(message, suite);
        if (!issue) return commun::erreur(issue.erreur());
        if (*issue == IssueMessage::Arret) return true;
        if (*issue == IssueMessage::Attente && en_attente.size() < LIMITE_PAGE) en_attente.push_back(&message);
        if (*issue != IssueMessage::Commit) continue;
        auto attendus = std::move(en_attente);
        en_attente.clear();
        for (const Json* retenu : attendus) {
            auto reprise = traiter(*retenu, suite);
            if (!reprise) return commun::erreur(reprise.erreur());
            if (*reprise == IssueMessage::Arret) return true;
            if (*reprise == IssueMessage::Attente) en_attente.push_back(retenu);
        }
    }
    // Still waiting after the whole page: its commit never came, and the cursor is past it.
    for (const Json* retenu : en_attente)
        journaliser(contexte, "message " + texte(*retenu, "rang") + " de la conversation " + conversation +
                                  " écarté : son époque ne s'est pas ouverte");
    return false;
}

ResultatService<void> relever_messages(ContexteAppareil& contexte, std::string_view conversation_id,
                                       Evenements& evenements) {
    return relever(contexte, conversation_id, evenements, true);
}

namespace outils {

std::optional<std::uint64_t> lire_rang(std::string_view texte) {
    if (texte.starts_with('+')) texte.remove_prefix(1);
    if (texte.empty() || texte.front() < '0' || texte.front() > '9') return std::nullopt;
    std::uint64_t n = 0;
    const auto [fin, ec] = std::from_chars(texte.data(), texte.data() + texte.size(), n);
    if (ec != std::errc() || fin != texte.data() + texte.size()) return std::nullopt;
    return n;
}

ResultatService<void> relever(ContexteAppareil& contexte, std::string_view conversation_id, Evenements& evenements,
                              bool reprendre) {
    const auto reprise = [&]() -> ResultatService<void> {
        if (!reprendre) return {};
        return reprendre_apres_releve(contexte, conversation_id);
    };
    auto info = contexte.client.groupes.find(std::string(conversation_id));
    if (info == contexte.client.groupes.end() || info->second.retire) return {};
    auto segment = composant_chemin(conversation_id);
    if (!segment) return echec(segment.erreur());
    const std::string base = "/conversations/" + *segment;
    while (true) {
        std::string avant;
        if (auto curseur = contexte.curseurs.find(std::string(conversation_id)); curseur != contexte.curseurs.end())
            avant = curseur->second;
        auto page = envoyer_requete_e2e(contexte, "GET", chemin_page(base, avant));
        if (!page) {
            if (!est_statut(page.erreur(), 404)) return commun::erreur(page.erreur());
            return reprise();
        }
        const Json* messages = tableau(*page, "messages");
        if (messages == nullptr || messages->empty()) return reprise();
        // Once per page, whatever became of it: the cursors, the history and the MLS state reach
        // the disk together, so a stop between two saves fetches again from the saved cursor,
        // with the group secrets those messages need still in the saved state. The save may
        // finish while the next page is fetched and applied: the relay keeps the messages.
        auto arret = appliquer_messages(contexte, conversation_id, *messages, evenements);
        auto sauve = sauvegarder_etat(contexte, Ecriture::Differee);
        if (!arret) return commun::erreur(arret.erreur());
        if (!sauve) return sauve;
        if (*arret) return {};
        if (messages->size() >= LIMITE_PAGE) {
            // A full page that leaves the cursor where it was would be asked for again and again.
            const auto apres = contexte.curseurs.find(std::string(conversation_id));
            if (apres == contexte.curseurs.end() || apres->second == avant)
                return echec(erreurs::FormatInvalide{"page de messages qui ne fait pas avancer le curseur"});
            continue;
        }
        if (auto repris = reprise(); !repris) return repris;
        if (auto groupe = envoyer_requete_e2e(contexte, "GET", base + "/groupe"))
            retirer_appareils(contexte, conversation_id,
                              groupe->is_object() ? groupe->value("aRetirer", Json()) : Json());
        return {};
    }
}

ResultatService<bool> parcourir_relais(ContexteAppareil& contexte, std::string_view conversation_id,
                                       const std::string& rang, std::span<const Json* const> suite,
                                       const std::function<std::optional<bool>(const Json&)>& visiter) {
    for (const Json* m : suite)
        if (auto fin = visiter(*m)) return *fin;
    auto segment = composant_chemin(conversation_id);
    if (!segment) return echec(segment.erreur());
    const std::string base = "/conversations/" + *segment;
    std::string apres = suite.empty() ? rang : texte(*suite.back(), "rang");
    while (true) {
        auto page = envoyer_requete_e2e(contexte, "GET", chemin_page(base, apres));
        if (!page) {
            if (est_statut(page.erreur(), 404)) return false;
            return commun::erreur(page.erreur());
        }
        const Json* liste = tableau(*page, "messages");
        if (liste == nullptr || liste->empty()) return false;
        const std::vector<const Json*> messages = par_rang(*liste);
        for (const Json* m : messages)
            if (auto fin = visiter(*m)) return *fin;
        if (messages.size() < LIMITE_PAGE) return false;
        // A full page whose last rank does not move past where it started would come back for good.
        const std::string dernier = texte(*messages.back(), "rang");
        const auto d = lire_rang(dernier);
        const auto a = lire_rang(apres);
        if (!d || !a || *d <= *a) return false;
        apres = dernier;
    }
}

ResultatService<bool> commit_de_l_epoque_au_relais(ContexteAppareil& contexte, std::string_view conversation_id,
                                                   const std::string& rang, std::span<const Json* const> suite,
                                                   std::uint64_t epoque) {
    return parcourir_relais(contexte, conversation_id, rang, suite, [&](const Json& m) -> std::optional<bool> {
        if (texte(m, "genre") == "commit" && epoque_message(texte(m, "contenu")) == epoque) return true;
        return std::nullopt;
    });
}

ResultatService<bool> retrait_au_relais(ContexteAppareil& contexte, std::string_view conversation_id,
                                        const std::string& rang, std::span<const Json* const> suite) {
    auto instantane = client::capturer_client(contexte.client);
    std::set<std::string> admis;
    auto trouve = parcourir_relais(contexte, conversation_id, rang, suite, [&](const Json& m) -> std::optional<bool> {
        if (texte(m, "genre") != "commit") return std::nullopt;
        const std::string contenu = texte(m, "contenu");
        auto groupe = client::charger_groupe(contexte.client, conversation_id);
        if (!groupe) return false;
        // Only a commit built on the group's epoch can apply; one of a past epoch is one the relay
        // handed over again.
        if (epoque_message(contenu) != groupe->epoque()) return std::nullopt;
        auto propre = commit_rendu(contexte, conversation_id, contenu);
        if (!propre) return false;
        if (!*propre) {
            const auto recevoir = [&]() -> ResultatService<erreurs::ResultatPerso<conversations::MessageTraite>> {
                return conversations::recevoir_message(contexte.client, conversation_id, contenu, admis);
            };
            auto issue = admettre_hors_annuaire(admis, conversations::recevoir_message(contexte.client, conversation_id,
                                                                                       contenu, admis),
                                                recevoir);
            if (!issue || !*issue) return false;
            const auto* commit = std::get_if<conversations::Commit>(&issue->valeur());
            // This device's own removal: it reads nothing more of the group.
            if (commit != nullptr && commit->moi_retire) return true;
        }
        if (hors_annuaire_du_groupe(contexte, conversation_id)) return std::nullopt;
        return true;
    });
    client::remettre_client(contexte.client, std::move(instantane));
    return trouve;
}

}  // namespace outils

void retirer_appareils(ContexteAppareil& contexte, std::string_view conversation_id,
                       const Json& a_retirer) {
    ClientPerso& client = contexte.client;
    // A contact's devices are the contact's business, which the relay carries; this account's own
    // devices leave only when this device's directory holds them revoked.
    const auto propres = conversations::lister_appareils_compte(client, client.compteId);
    std::set<std::string> retenus;
    if (a_retirer.is_array())
        for (const Json& id : a_retirer) {
            if (!id.is_string()) continue;
            const std::string appareil = id.get<std::string>();
            const bool propre = std::find(propres.begin(), propres.end(), appareil) != propres.end();
            if (!propre || client.revoques.contains(appareil)) retenus.insert(appareil);
        }
    if (retenus.empty()) return;
    (void)outils::retirer_membres(contexte, conversation_id, retenus);
}

namespace outils {

ResultatService<bool> retirer_membres(ContexteAppareil& contexte, std::string_view conversation_id,
                                      const std::set<std::string>& appareils) {
    // Every send asks first: with no device to remove, the group is not even loaded.
    if (appareils.empty()) return false;
    ClientPerso& client = contexte.client;
    auto groupe = client::charger_groupe(client, conversation_id);
    if (!groupe) return echec(groupe.erreur());
    std::vector<std::uint32_t> feuilles;
    std::vector<std::string> retires;
    for (const auto& membre : groupe->membres()) {
        auto id = conversations::lire_identite_membre(membre.identite);
        if (!id || !appareils.contains(id->appareilId) || id->appareilId == client.appareilId) continue;
        feuilles.push_back(membre.feuille);
        retires.push_back(id->appareilId);
    }
    if (feuilles.empty()) return false;
    // The new epoch's secrets reach every member left: none may be one the directory never held.
    if (auto hors = conversations::membre_hors_annuaire(client, *groupe, {retires.begin(), retires.end()}))
        return echec(erreurs::AppareilInconnu{std::move(*hors)});
    const std::uint64_t epoque = groupe->epoque();
    auto commit = groupe->retirer(feuilles);
    if (!commit) return echec(erreurs::Mls{commit.erreur()});
    std::optional<std::string> welcome;
    if (commit->welcome) welcome = encodage::encoder_base64_url(*commit->welcome);
    auto publie = publier_commit(contexte, conversation_id, encodage::encoder_base64_url(commit->commit),
                                 welcome, epoque, {}, retires);
    if (!publie) {
        abandonner_commit_en_attente(contexte, conversation_id, publie.erreur());
        return commun::erreur(publie.erreur());
    }
    return true;
}

}  // namespace outils

}  // namespace quorlin::perso::appareil
