/*
 * Carries out the lists of actions that the core's decisions produce, and follows up what comes
 * back. `executer_actions` takes them in order: short work is done on the spot, while engine
 * answers, caller lookups and recording jobs go to the core's tasks. Those tasks take
 * `coeur->verrou` to change the calls, release it, then publish the state or send the user a
 * message. A follow-up may produce further actions, which go through `executer_actions` again.
 * Since that function takes the lock itself, it must be called without it.
 */
#include "coeur/actions.hpp"

#include "coeur/pont.hpp"
#include "coeur/cabinet.hpp"
#include "coeur/enregistrement.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/finalisations.hpp"
#include "coeur/noms.hpp"
#include "coeur/numero.hpp"
#include "coeur/sauvegardes.hpp"
#include "coeur/transferts.hpp"
#include "commun/crypto.hpp"
#include "commun/journaliseur.hpp"
#include "commun/taches.hpp"
#include "commun/texte.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace quorlin::coeur::actions {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur::actions";
constexpr std::chrono::milliseconds DELAI_CONTACT_APPEL{3000};

using namespace std::chrono_literals;
using coeur::Coeur;
namespace commandes = moteur::commandes;

// The hooks tests install. Never destroyed: detached tasks may still read them while the
// process exits.
struct Crochets {
    // Guards both fields below; readers copy the value out and release the lock before using it.
    std::mutex verrou;
    FinalisationEnregistrement finalisation = enregistrement::finaliser_enregistrement;
    // Bound for the whole follow-up of a dial: the wait for the answer and the wait for the
    // engine's report share it.
    std::chrono::milliseconds delai_id_numerotation = 20s;
};

Crochets& crochets() {
    static Crochets* const instance = new Crochets();
    return *instance;
}

// An empty `recu` means that no answer came and is worded as a stopped engine. Must not be given a
// successful answer, since the error is read from it.
std::string texte_refus_moteur(const std::optional<moteur::connexion::ResultatMoteur>& recu) {
    const std::string texte = recu ? recu->erreur() : std::string(moteur::connexion::MOTEUR_ARRETE);
    return fmt::format("Action refusée par le moteur SIP : {}", premiere_ligne_reponse(texte));
}

// Joins several lambdas into one overload set, so that `std::visit` picks the handler from the
// action's type. An action type without a handler does not compile.
template <class... F>
struct Surcharge : F... {
    using F::operator()...;
};

// The dial's answer gives the placed call its engine id. When no answer comes, or an answer
// without an id is not followed by the engine's own report of the call within the same bound,
// the call is ended like a refused dial: a call that never reaches the engine would otherwise
// stay open for ever and hold one of the four places.
void suivre_numerotation(const std::shared_ptr<Coeur>& coeur, commandes::ReponseMoteur reponse,
                         const std::optional<std::string>& appel_cree, std::chrono::milliseconds delai) {
    // Taken before the first wait so that both waits share one bound: with 20 s and an answer
    // after 3 s, 17 s remain for the engine's report.
    const auto debut = std::chrono::steady_clock::now();
    auto recu = reponse.attendre_pour(delai);
    std::optional<std::string> echec;
    if (!recu)
        echec = "le moteur SIP ne répond pas";
    else if (!recu->ok())
        echec = recu->erreur();
    if (echec) {
        if (appel_cree) {
            std::lock_guard verrou(coeur->verrou);
            // Only a call that has no engine id and has not ended is closed here; one the engine
            // has already reported is left to its own events.
            for (auto& a : coeur->etat.appels)
                if (a.id == *appel_cree && !a.idMoteur && !a.fin) {
                    a.phase = appel::PhaseAppel::Termine;
                    a.fin = commun::temps::maintenant();
                }
        }
        coeur->pont->emettre_message(fmt::format("Appel impossible : {}", premiere_ligne_reponse(*echec)));
        etat_interface::publier_etat(*coeur);
        return;
    }
    if (!appel_cree) return;
    Actions suite;
    bool attendre_evenement = true;
    if (auto id = lire_id_numerotation(recu->valeur())) {
        std::lock_guard verrou(coeur->verrou);
        auto& appels = coeur->etat.appels;
        // When a call already carries this id, the engine's report came before the answer. The id
        // is not given a second time, and the check after the wait settles the matter.
        if (!appel::trouver_appel_moteur(appels, *id))
            for (auto& a : appels)
                if (a.id == *appel_cree && !a.idMoteur) {
                    a.idMoteur = *id;
                    attendre_evenement = false;
                    // The hang-up was asked before the engine id was known, so it can only be sent
                    // now. It is queued here and run once the lock is released, because
                    // `executer_actions` takes the same lock.
                    if (a.raccrocherDesId) suite.push_back(Moteur{commandes::RaccrocherAppel{*id}});
                    break;
                }
    }
    executer_actions(coeur, std::move(suite));
    if (!attendre_evenement) return;
    // Waits for whatever is left of the bound; when the core stops meanwhile, the call is left as
    // it is.
    if (coeur->taches.attendre_arret_jusqua(debut + delai)) return;
    bool termine = false;
    {
        std::lock_guard verrou(coeur->verrou);
        // Looks again after the wait: the engine's report may have supplied the id, or the call
        // may have ended. In both cases `termine` stays false and the user gets no message.
        for (auto& a : coeur->etat.appels)
            if (a.id == *appel_cree && !a.idMoteur && !a.fin) {
                a.phase = appel::PhaseAppel::Termine;
                a.fin = commun::temps::maintenant();
                termine = true;
            }
    }
    if (!termine) return;
    coeur->pont->emettre_message(
        fmt::format("Appel impossible : {}", premiere_ligne_reponse("le moteur SIP n'a pas donné d'identifiant d'appel")));
    etat_interface::publier_etat(*coeur);
}

// The engine refused to conduct an attended transfer itself: the program holds the client and
// dials the colleague at once, as it would after the engine's silence, and the user is told of
// no refusal. True when it did.
bool consulter_apres_refus(const std::shared_ptr<Coeur>& coeur, const std::string& client) {
    // Stays empty when the call is gone or when no consultation is to be started; the caller then
    // goes on to report the refusal.
    std::optional<Actions> consultation;
    {
        std::lock_guard verrou(coeur->verrou);
        auto* a = appel::trouver_appel_moteur(coeur->etat.appels, client);
        if (a) consultation = transferts::consulter_sans_le_moteur(coeur->etat, *a);
    }
    if (!consultation) return false;
    executer_actions(coeur, std::move(*consultation));
    etat_interface::publier_etat(*coeur);
    return true;
}

// The page shows a held or resumed call as such before the engine answers; when the engine (or
// the other side, through it) refuses, the call is as it was, and so must the page be. A phase
// changed meanwhile by another action is left to it.
bool attente_refusee(std::vector<appel::Appel>& appels, const commandes::MettreEnAttente& commande) {
    // Returns true only when a phase was put back, which tells the caller to publish. Example: a
    // refused hold finds the call in `Attente` and returns it to `EnCours`; if the call has moved
    // to `Transfert` meanwhile, nothing changes.
    auto* a = appel::trouver_appel_moteur(appels, commande.idMoteur);
    if (a == nullptr || a->fin) return false;
    const auto demandee = commande.enAttente ? appel::PhaseAppel::Attente : appel::PhaseAppel::EnCours;
    if (a->phase != demandee) return false;
    a->phase = commande.enAttente ? appel::PhaseAppel::EnCours : appel::PhaseAppel::Attente;
    return true;
}

// `client`: the engine id of the client's call, for an attended transfer the engine is asked to
// conduct. `attente`: the hold or resume asked, for the page to be put back on a refusal.
void suivre_reponse_moteur(const std::shared_ptr<Coeur>& coeur, commandes::ReponseMoteur reponse,
                           std::size_t genre, const std::optional<std::string>& appel_cree,
                           const std::optional<std::string>& client,
                           const std::optional<commandes::MettreEnAttente>& attente) {
    // The positions are worked out from the types themselves, so they follow the variant if its
    // alternatives are reordered. `genre` is compared with them because the command itself has
    // been moved into the engine's queue by then.
    constexpr std::size_t RETIRER = commandes::CommandeMoteur(commandes::RetirerCompte{}).index();
    constexpr std::size_t AJOUTER = commandes::CommandeMoteur(commandes::AjouterCompte{}).index();
    constexpr std::size_t NUMEROTER = commandes::CommandeMoteur(commandes::Numeroter{}).index();
    constexpr std::size_t REUNIR = commandes::CommandeMoteur(commandes::ReunirAppels{}).index();
    if (genre == NUMEROTER) {
        std::chrono::milliseconds delai;
        {
            // Copied out so that the lock is not held during the wait, which can last the full
            // delay.
            std::lock_guard verrou(crochets().verrou);
            delai = crochets().delai_id_numerotation;
        }
        suivre_numerotation(coeur, std::move(reponse), appel_cree, delai);
        return;
    }
    // After an hour without an answer `recu` is empty and takes the same path as a refusal.
    auto recu = reponse.attendre_pour(std::chrono::hours(1));
    // The answer to adding or removing an account is waited for but not reported from here,
    // whether it is good or bad.
    if (genre == RETIRER || genre == AJOUTER) return;
    if (recu && recu->ok()) {
        // Of the accepted commands, only the joining of calls changes the state here; the others
        // need nothing more.
        if (genre != REUNIR) return;
        bool change;
        {
            std::lock_guard verrou(coeur->verrou);
            change = transferts::conference_acceptee(coeur->etat.appels);
        }
        if (change) etat_interface::publier_etat(*coeur);
        return;
    }
    // Tried before anything is reported: when the program takes the consultation over itself, the
    // user must not see a refusal.
    if (client && consulter_apres_refus(coeur, *client)) return;
    if (attente) {
        bool change;
        {
            std::lock_guard verrou(coeur->verrou);
            change = attente_refusee(coeur->etat.appels, *attente);
        }
        if (change) etat_interface::publier_etat(*coeur);
    }
    coeur->pont->emettre_message(texte_refus_moteur(recu));
}

// Gives the caller's name a short time to arrive before the notification is shown. The core is
// held weakly, so a core that is gone, or one that stops during the wait, ends this without a
// notification.
void annoncer_appel_entrant(const std::weak_ptr<Coeur>& faible, const std::string& id, std::optional<std::string> nom,
                            const std::optional<std::string>& numero) {
    // At most 15 waits of 100 ms, so 1.5 s; a name known from the start skips the loop. After the
    // last try the notification goes out with the number alone.
    for (int essai = 0; essai < 15 && !(nom && !nom->empty()); ++essai) {
        auto coeur = faible.lock();
        if (!coeur || coeur->taches.attendre_arret(100ms)) return;
        std::lock_guard verrou(coeur->verrou);
        for (const auto& a : coeur->etat.appels)
            if (a.id == id) nom = a.nom;
    }
    auto coeur = faible.lock();
    if (!coeur) return;
    coeur->pont->notifier_appel_entrant("Appel entrant", libelle_appelant(nom, numero));
}

// Tells an internal extension name from a phone number. Only unaccented letters count: "poste12"
// gives true, "+33 1" gives false.
bool a_une_lettre(std::string_view texte) {
    return std::any_of(texte.begin(), texte.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

// Applies to recordings handed over from now on; a job already launched keeps the function it
// copied. With an empty function, recordings are not handed over at all.
void definir_finalisation_enregistrement(FinalisationEnregistrement finalisation) {
    std::lock_guard verrou(crochets().verrou);
    crochets().finalisation = std::move(finalisation);
}

void definir_delai_id_numerotation(std::chrono::milliseconds delai) {
    std::lock_guard verrou(crochets().verrou);
    crochets().delai_id_numerotation = delai;
}

// Blocks the caller for up to `delai`. The result reads the other way round from a success flag:
// empty means accepted, a text is the refusal to show, and silence counts as a refusal.
std::optional<std::string> refus_commande_moteur(moteur::pilote::PiloteMoteur& pilote,
                                                 moteur::commandes::CommandeMoteur commande,
                                                 std::chrono::milliseconds delai) {
    auto recu = pilote.envoyer_commande(std::move(commande)).attendre_pour(delai);
    if (recu && recu->ok()) return std::nullopt;
    return texte_refus_moteur(recu);
}

commun::Resultat<std::shared_ptr<moteur::pilote::PiloteMoteur>> obtenir_moteur(Coeur& coeur) {
    std::lock_guard verrou(coeur.verrou);
    // Both an absent engine and a null pointer count as not started. The shared pointer is
    // returned by copy, so the caller can use the engine after the lock is released.
    if (!coeur.etat.moteur || !*coeur.etat.moteur) return commun::erreur(std::string(MOTEUR_NON_DEMARRE));
    return *coeur.etat.moteur;
}

// Empty when there is no key or when caller identification is switched off in the settings. The
// key is copied under its own lock, which is released before the state's lock is taken, so the two
// are not held together.
std::optional<AccesIdentification> acces_identification(Coeur& coeur) {
    std::optional<std::string> cle;
    {
        std::lock_guard verrou(coeur.cle_identification.verrou);
        cle = coeur.cle_identification.valeur;
    }
    if (!cle) return std::nullopt;
    std::lock_guard verrou(coeur.verrou);
    const auto& r = coeur.etat.reglages;
    if (!r.identificationAppelant) return std::nullopt;
    return AccesIdentification{*cle, r.adresseIdentification, r.indicatif};
}

// Returns false when no call has this id, for instance because it left the list meanwhile. The
// caller holds the lock that protects `appels`.
bool marquer_identification_appel(std::vector<appel::Appel>& appels, std::string_view id,
                                  appel::EtatIdentification etat) {
    for (auto& a : appels)
        if (a.id == id) {
            a.identification = etat;
            return true;
        }
    return false;
}

void noter_identification_appel(std::vector<appel::Appel>& appels, std::string_view id,
                                const std::optional<std::string>& nom) {
    for (auto& a : appels)
        if (a.id == id) {
            // A name given by the switchboard wins over one found by a lookup and is left
            // untouched. Otherwise the name replaces the previous one, and its source is changed
            // with it so that the two agree.
            if (nom && a.sourceNom != appel::SourceNom::Standard) {
                a.nom = *nom;
                a.nomAnnuaire = false;
                a.sourceNom = appel::SourceNom::Velmorand;
            }
            return;
        }
}

// An event whose `idEvenement` is already queued is dropped, so adding it twice has no effect.
// Past `FILE_MAX` the oldest entries go: with one too many, the first is erased and the new one
// stays at the end.
void ajouter_evenement_file(std::vector<coeur::ElementFile>& file, coeur::ElementFile element) {
    for (const auto& e : file)
        if (e.idEvenement == element.idEvenement) return;
    file.push_back(std::move(element));
    if (file.size() > FILE_MAX) file.erase(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() - FILE_MAX));
}

bool completer_noms_historique(const coeur::CacheNoms& cache, std::vector<historique::LigneHistorique>& lignes,
                               std::string_view indicatif) {
    bool change = false;
    for (auto& ligne : lignes) {
        // Nothing to look up without a number, and nothing to add when both name and record are
        // present. A line lacking only one of them gets that one, and what it already has is not
        // overwritten.
        if (!ligne.numero || (ligne.nom && ligne.fiche)) continue;
        // The cache is keyed by normalised number, so the line's number must go through the same
        // conversion; one that cannot be normalised is skipped.
        const auto cle = numero::normaliser_numero(*ligne.numero, indicatif);
        if (!cle) continue;
        const auto trouve = cache.entrees.find(*cle);
        if (trouve == cache.entrees.end()) continue;
        if (!ligne.nom && !trouve->second.nom.empty()) {
            ligne.nom = trouve->second.nom;
            change = true;
        }
        if (!ligne.fiche && trouve->second.fiche) {
            ligne.fiche = trouve->second.fiche;
            change = true;
        }
    }
    return change;
}

// The number "poste12" without a name gives "Poste du cabinet". The name "Ana" with dialable
// digits "0102030405" gives "Ana · 0102030405", and with a number that yields no digits just
// "Ana". With neither a name nor digits the label is "Numéro masqué". A name made of blanks counts
// as none.
std::string libelle_appelant(const std::optional<std::string>& nom_brut, const std::optional<std::string>& numero) {
    const std::string nom(nom_brut ? commun::texte::rogner(*nom_brut) : std::string_view{});
    if (numero && a_une_lettre(*numero)) return nom.empty() ? "Poste du cabinet" : nom;
    if (numero) {
        const auto d = numero::chiffres_composables(*numero);
        if (!nom.empty()) return d ? fmt::format("{} · {}", nom, *d) : nom;
        return d ? *d : "Numéro masqué";
    }
    return nom.empty() ? "Numéro masqué" : nom;
}

// Cuts an engine answer down to one line of at most 120 characters for display. Only the first
// line is looked at: a text that starts with a line break gives "erreur inconnue", even if words
// follow.
std::string premiere_ligne_reponse(std::string_view texte) {
    const auto fin = texte.find('\n');
    const auto ligne = commun::texte::rogner(texte.substr(0, fin));
    if (ligne.empty()) return "erreur inconnue";
    return std::string(commun::texte::premiers_caracteres(ligne, 120));
}

// Scans line by line, since the id may come after other output: "ok\ncall id: ab12\n" gives
// "ab12". A "call id:" line with nothing behind it ends the search with no id.
std::optional<std::string> lire_id_numerotation(std::string_view texte) {
    while (!texte.empty()) {
        const auto fin = texte.find('\n');
        const auto ligne = commun::texte::rogner(texte.substr(0, fin));
        if (ligne.starts_with("call id:")) {
            // 8 is the length of "call id:".
            const auto reste = commun::texte::rogner(ligne.substr(8));
            if (reste.empty()) return std::nullopt;
            return std::string(reste);
        }
        if (fin == std::string_view::npos) break;
        texte.remove_prefix(fin + 1);
    }
    return std::nullopt;
}

namespace {

// The ringing call's lookup: the client attached and named, or the call marked unknown or
// unavailable; an answer for a call already ended is dropped.
void identifier_appel_entrant(const std::shared_ptr<Coeur>& coeur, const std::string& id_appel, const std::string& numero,
                              AccesIdentification acces) {
    const auto& service = coeur->demarrage.cabinet;
    if (!coeur->client_http || !service) return;
    auto resultat = service->identifier_appelant(*coeur, *coeur->client_http, acces.adresse, numero, acces.cle);
    commun::crypto::effacer(acces.cle);
    std::optional<appel::ClientAppelant> client;
    // Keeps three outcomes apart: an error means unavailable, an answer without a client means
    // unknown, and a client means found.
    if (resultat) client = std::move(*resultat);
    std::optional<std::string> nom;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& appels = coeur->etat.appels;
        const auto a = std::find_if(appels.begin(), appels.end(), [&](const appel::Appel& x) { return x.id == id_appel; });
        // The call may have ended during the request, which runs without the lock, so it is looked
        // up again by id.
        if (a == appels.end() || a->fin) {
            commun::journaliseur::journal_info(CIBLE, "identification arrivée après la fin de l'appel : ignorée");
            return;
        }
        if (!resultat) {
            a->identification = appel::EtatIdentification::Indisponible;
        } else if (!client) {
            a->identification = appel::EtatIdentification::Inconnu;
        } else {
            a->identification = appel::EtatIdentification::Trouve;
            a->client = client;
            nom = noms::nom_complet(client->prenom, client->nom);
            noter_identification_appel(appels, id_appel, nom);
        }
    }
    // Done after the lock is released, so that remembering the name and publishing do not run
    // under it.
    if (nom) (void)noms::retenir_nom_appelant(*coeur, numero, *nom, client->url);
    etat_interface::publier_etat(*coeur);
}

// The paired office service's own contact lookup, apart from the identification key's: a name
// it knows ("CONNU") names the call. A ringing call waits for nobody, so the lookup gives up
// after 3 s, and an answer arriving once the core is gone is dropped.
void identifier_par_contact(const std::shared_ptr<Coeur>& coeur, const std::string& id_appel, const std::string& numero) {
    // Copied under its own lock; the shared pointer keeps the client alive for the task even if
    // the pairing is replaced meanwhile.
    std::shared_ptr<coeur::ClientVelmorand> client;
    {
        std::lock_guard verrou(coeur->client_velmorand.verrou);
        if (coeur->client_velmorand.valeur) client = *coeur->client_velmorand.valeur;
    }
    auto service = coeur->demarrage.cabinet;
    if (!client || !service) return;
    std::string indicatif;
    {
        std::lock_guard verrou(coeur->verrou);
        indicatif = coeur->etat.reglages.indicatif;
    }
    coeur->taches.lancer([faible = std::weak_ptr<Coeur>(coeur), service, client, id_appel, numero, indicatif] {
        // A number that cannot be normalised is sent as it was received.
        const auto n = numero::normaliser_numero(numero, indicatif).value_or(numero);
        auto contact = service->demander_contact(*client, n, DELAI_CONTACT_APPEL);
        if (!contact || contact->statut != "CONNU") return;
        const auto coeur = faible.lock();
        if (!coeur) return;
        {
            std::lock_guard verrou(coeur->verrou);
            noter_identification_appel(coeur->etat.appels, id_appel, contact->nom);
        }
        etat_interface::publier_etat(*coeur);
    });
}

}  // namespace

// Runs the actions one after the other; a `return` in a handler ends only that action, and the
// next ones still run. `appel_cree` is the program's id for the call just placed, and it matters
// only to a dial command. The actions are consumed: their contents are moved out.
void executer_actions(const std::shared_ptr<Coeur>& coeur, Actions actions, std::optional<std::string> appel_cree) {
    for (auto& action : actions) {
        std::visit(
            Surcharge{
                [&](Moteur& m) {
                    auto pilote = obtenir_moteur(*coeur);
                    if (!pilote) {
                        coeur->pont->emettre_message(MOTEUR_NON_DEMARRE);
                        return;
                    }
                    // The kind, the client's call and the hold request are read before the command
                    // is moved away, because the follow-up needs them.
                    const auto genre = m.commande.index();
                    std::optional<std::string> client;
                    if (const auto* d = std::get_if<commandes::DebuterTransfertAssiste>(&m.commande))
                        client = d->idMoteur;
                    std::optional<commandes::MettreEnAttente> attente;
                    if (const auto* t = std::get_if<commandes::MettreEnAttente>(&m.commande)) attente = *t;
                    // The command is sent here, in the loop, so commands leave in the order of the
                    // list; only the wait for the answer is left to a task.
                    auto reponse = std::make_shared<commandes::ReponseMoteur>(
                        (*pilote)->envoyer_commande(std::move(m.commande)));
                    coeur->taches.lancer([coeur, reponse, genre, appel_cree, client, attente] {
                        suivre_reponse_moteur(coeur, std::move(*reponse), genre, appel_cree, client, attente);
                    });
                },
                [&](EvenementVelmorand& e) {
                    // Each queued event carries the pairing it was made under; without a pairing
                    // the event is dropped.
                    auto appairage = noms::empreinte_appairage(*coeur);
                    if (!appairage) return;
                    {
                        std::lock_guard verrou(coeur->verrou);
                        ajouter_evenement_file(coeur->etat.file_evenements,
                                               {std::move(e.idEvenement), std::move(e.idAppel),
                                                std::move(e.typeEvenement), commun::json::ecrire(e.corps), 0, 0,
                                                std::move(appairage)});
                    }
                    (void)sauvegardes::sauvegarder_file(*coeur);
                    // Comes after the event is queued and the save attempted, so whoever wakes
                    // finds the event in the queue.
                    coeur->signal_file.reveiller();
                },
                [&](IdentifierAppelant& i) {
                    // Started before the key is checked, so this lookup runs even when
                    // identification by key is off.
                    identifier_par_contact(coeur, i.appel, i.numero);
                    auto acces = acces_identification(*coeur);
                    if (!acces) return;
                    auto normalise = numero::normaliser_numero(i.numero, acces->indicatif);
                    if (!normalise) return;
                    // A name already in the cache is shown at once while the lookup runs, but only
                    // on a call that has none yet.
                    std::optional<std::string> nom;
                    {
                        std::lock_guard verrou(coeur->cache_noms.verrou);
                        const auto& entrees = coeur->cache_noms.valeur.entrees;
                        if (auto t = entrees.find(*normalise); t != entrees.end() && !t->second.nom.empty())
                            nom = t->second.nom;
                    }
                    {
                        std::lock_guard verrou(coeur->verrou);
                        marquer_identification_appel(coeur->etat.appels, i.appel, appel::EtatIdentification::EnCours);
                        if (nom)
                            for (auto& a : coeur->etat.appels)
                                if (a.id == i.appel && !a.nom) {
                                    a.nom = *nom;
                                    a.sourceNom = appel::SourceNom::Velmorand;
                                }
                    }
                    // The lookup never holds the call up: it runs apart, bounded by the general
                    // client's two seconds.
                    coeur->taches.lancer([coeur, appel = i.appel, n = std::move(*normalise), a = std::move(*acces)]() mutable {
                        identifier_appel_entrant(coeur, appel, n, std::move(a));
                    });
                },
                [&](NotifierAppelEntrant& n) {
                    coeur->pont->montrer_fenetre_principale();
                    bool notifier = false;
                    {
                        std::lock_guard verrou(coeur->verrou);
                        notifier = coeur->etat.reglages.notifications;
                    }
                    if (!notifier) return;
                    if (n.nom && !commun::texte::rogner(*n.nom).empty()) {
                        coeur->pont->notifier_appel_entrant("Appel entrant", libelle_appelant(n.nom, n.numero));
                        return;
                    }
                    // Without a name yet, the notification is left to a task that waits briefly
                    // for one.
                    coeur->taches.lancer([faible = std::weak_ptr<Coeur>(coeur), n = std::move(n)]() mutable {
                        annoncer_appel_entrant(faible, n.appel, std::move(n.nom), n.numero);
                    });
                },
                [&](AjouterHistorique& h) {
                    {
                        std::lock_guard verrou(coeur->verrou);
                        auto& etat = coeur->etat;
                        std::vector<historique::LigneHistorique> une{std::move(h.ligne)};
                        {
                            // The names' lock is taken while the state's lock is held. Code that
                            // needs both must keep this order, or two threads could block each
                            // other.
                            std::lock_guard verrou_noms(coeur->cache_noms.verrou);
                            completer_noms_historique(coeur->cache_noms.valeur, une, etat.reglages.indicatif);
                        }
                        // The note may have been written before the call ended and its history
                        // line existed.
                        if (etat.appels_annotes.contains(une.front().id)) une.front().note = true;
                        // The newest line goes first; the list is then cut to its limit and the
                        // revision raised, all in one hold of the lock.
                        etat.historique.insert(etat.historique.begin(), std::move(une.front()));
                        historique::borner_historique(etat.historique);
                        ++etat.revision_historique;
                    }
                    (void)sauvegardes::sauvegarder_historique(*coeur);
                },
                [&](RemettreEnregistrement& r) {
                    FinalisationEnregistrement finalisation;
                    {
                        std::lock_guard verrou(crochets().verrou);
                        finalisation = crochets().finalisation;
                    }
                    if (!finalisation) return;
                    // Counted from now: the exit waits for it, since cut short the call's
                    // recording would be lost.
                    auto compte = std::make_shared<finalisations::CompteFinalisation>();
                    coeur->taches.lancer([coeur, finalisation, compte, remise = std::move(r.remise)]() mutable {
                        finalisation(coeur, std::move(remise));
                    });
                },
                [&](Messagerie& m) {
                    std::lock_guard verrou(coeur->verrou);
                    coeur->etat.lien.messages_nouveaux = m.nouveaux;
                    coeur->etat.lien.messagerie_disponible = true;
                },
                [&](Message& m) { coeur->pont->emettre_message(m.texte); },
                [&](Notification& n) {
                    coeur->pont->montrer_fenetre_principale();
                    bool notifier = false;
                    {
                        std::lock_guard verrou(coeur->verrou);
                        notifier = coeur->etat.reglages.notifications;
                    }
                    // The window is shown whatever the setting; only the desktop notification
                    // depends on it.
                    if (notifier) coeur->pont->notifier(n.titre, n.texte);
                },
                [&](SonnerieRattachee&) {
                    commun::journaliseur::journal_info(
                        CIBLE, "sonnerie relancée par le standard sur la nouvelle inscription, rattachée à l'appel affiché");
                    std::lock_guard verrou(coeur->verrou);
                    coeur->etat.veille.reinscription_pendant_sonnerie = false;
                },
            },
            action);
    }
}

}  // namespace quorlin::coeur::actions
