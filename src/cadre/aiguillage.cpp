#include "cadre/aiguillage.hpp"

#include "cadre/autorisations.hpp"
#include "coeur/coeur.hpp"
#include "commun/admission.hpp"
#include "commun/journaliseur.hpp"
#include "commun/taches.hpp"
#include "commun/texte.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <vector>

namespace quorlin::cadre::aiguillage {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::cadre::aiguillage";

namespace json = commun::json;
using plateforme::bureau::Reponse;

std::string texte_json(std::string_view texte) { return json::ecrire(Valeur(std::string(texte))); }

void rejeter(Reponse& reponse, std::string_view texte) { reponse.rejeter(texte_json(texte)); }

// The page's asynchronous calls each hold a thread while they run (a service's reply, a
// long-poll): a page calling without end must not start threads without end. A few dozen run
// together, far more than the page makes at once; the next ones wait their turn in order, and
// past a thousand waiting the call is refused. Only the page's calls go through this: the
// background loops never wait behind them.
constexpr std::size_t APPELS_PAGE_EN_COURS_MAX = 32;
constexpr std::size_t APPELS_PAGE_EN_ATTENTE_MAX = 1024;
// The page's long polls are bounded apart: each holds its thread for the length of its wait, so
// among the short calls a burst of them would hold every place for minutes. The page keeps a
// couple going at once; a waiting one is replaced by a newer one of its kind, so their waiting
// places only fill with kinds the page has never polled together.
constexpr std::size_t ATTENTES_LONGUES_EN_COURS_MAX = 8;
constexpr std::size_t ATTENTES_LONGUES_EN_ATTENTE_MAX = 64;

commun::admission::Admission& admission_appels_page() {
    // Never destroyed: a call may still end after the program's statics are gone.
    static auto* admission = new commun::admission::Admission(APPELS_PAGE_EN_COURS_MAX, APPELS_PAGE_EN_ATTENTE_MAX);
    return *admission;
}

commun::admission::Admission& admission_attentes_longues() {
    static auto* admission =
        new commun::admission::Admission(ATTENTES_LONGUES_EN_COURS_MAX, ATTENTES_LONGUES_EN_ATTENTE_MAX);
    return *admission;
}

void repondre(Reponse& reponse, ResultatCommande resultat) {
    if (resultat)
        reponse.resoudre(json::ecrire(resultat.valeur()));
    else
        rejeter(reponse, resultat.erreur());
}

void executer(const Commande& commande, ContexteCommande& contexte, const AppelCommande& appel,
              Reponse& reponse) {
    if (auto refus = decoder_arguments(commande, appel)) return rejeter(reponse, *refus);
    if (commande.corps == nullptr) return rejeter(reponse, INDISPONIBLE);
    // Not a static: asynchronous commands may still run while the process exits.
    const Valeur vide = Valeur::object();
    const Arguments arguments(appel.arguments ? *appel.arguments : vide);
    try {
        repondre(reponse, commande.corps(contexte, arguments));
    } catch (const std::exception& e) {
        commun::journaliseur::journal_avert(CIBLE, "commande {} interrompue : {}", commande.nom, e.what());
        rejeter(reponse, TACHE_INTERROMPUE);
    } catch (...) {
        commun::journaliseur::journal_avert(CIBLE, "commande {} interrompue", commande.nom);
        rejeter(reponse, TACHE_INTERROMPUE);
    }
}


// Handed over once at start; read by every page call, on any thread.
std::atomic<const TableAiguillage*> table_installee{nullptr};

const Operation* trouver_operation(std::string_view nom) {
    const TableAiguillage* table = table_installee.load();
    if (table == nullptr) return nullptr;
    for (const auto& o : table->operations)
        if (o.nom == nom) return &o;
    return nullptr;
}

// A name the page sent, as a refusal quotes it.
std::string nom_cite(std::string_view nom) { return commun::texte::extrait(nom, commun::texte::CITATION_MAX); }

std::string texte_introuvable(std::string_view nom) { return "Command " + nom_cite(nom) + " not found"; }

// Whether the value is larger than `plafond` bytes, counting a text by its bytes, a key too, and
// every other value (an empty text included) as one. Stops as soon as it is (a value waiting to be
// seen counts one already), and walks without recursion.
bool depasse(const Valeur& valeur, std::size_t plafond) {
    std::size_t taille = 0;
    std::vector<const Valeur*> a_voir{&valeur};
    while (!a_voir.empty()) {
        const Valeur* v = a_voir.back();
        a_voir.pop_back();
        const auto* texte = v->get_ptr<const std::string*>();
        taille += texte && !texte->empty() ? texte->size() : 1;
        if (v->is_object()) {
            for (const auto& [cle, membre] : v->get_ref<const Valeur::object_t&>()) {
                taille += cle.size();
                a_voir.push_back(&membre);
                if (taille + a_voir.size() > plafond) return true;
            }
        } else if (v->is_array()) {
            for (const auto& element : v->get_ref<const Valeur::array_t&>()) {
                a_voir.push_back(&element);
                if (taille + a_voir.size() > plafond) return true;
            }
        }
        if (taille > plafond) return true;
    }
    return false;
}

bool fenetre_du_programme(std::string_view fenetre) { return fenetre == "main" || fenetre == "mini"; }

}  // namespace

std::string texte_arguments_invalides(std::string_view cle, std::string_view commande,
                                      std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", cle, commande, detail);
}

std::string texte_argument_trop_volumineux(std::string_view cle, std::string_view commande,
                                           std::size_t taille_max) {
    return fmt::format("L'argument `{}` de la commande `{}` dépasse {} octets.", cle, commande, taille_max);
}

const Valeur* Arguments::trouver(std::string_view cle) const {
    if (!objet_.is_object()) return nullptr;
    auto it = objet_.find(std::string(cle));
    return it == objet_.end() ? nullptr : &*it;
}

void definir_table(const TableAiguillage* table) { table_installee.store(table); }

std::span<const Commande> table_commandes() {
    const TableAiguillage* table = table_installee.load();
    return table != nullptr ? table->commandes : std::span<const Commande>{};
}

const Commande* trouver_commande(std::string_view nom) {
    const auto commandes = table_commandes();
    auto it = std::lower_bound(commandes.begin(), commandes.end(), nom,
                               [](const Commande& c, std::string_view n) { return c.nom < n; });
    if (it == commandes.end() || it->nom != nom) return nullptr;
    return &*it;
}

std::optional<std::string> decoder_arguments(const Commande& commande, const AppelCommande& appel) {
    for (const auto& p : commande.parametres()) {
        if (!appel.arguments)
            return texte_arguments_invalides(
                p.cle, commande.nom,
                fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                            "payload",
                            commande.nom, p.cle));
        const Valeur* valeur = nullptr;
        if (appel.arguments->is_object()) {
            auto it = appel.arguments->find(std::string(p.cle));
            if (it != appel.arguments->end()) valeur = &*it;
        }
        if (valeur == nullptr) {
            if (p.optionnel) continue;
            return texte_arguments_invalides(
                p.cle, commande.nom,
                fmt::format("command {} missing required key {}", commande.nom, p.cle));
        }
        if (depasse(*valeur, p.taille_max))
            return texte_argument_trop_volumineux(p.cle, commande.nom, p.taille_max);
        if (auto faute = p.verification(*valeur))
            return texte_arguments_invalides(p.cle, commande.nom, *faute);
    }
    return std::nullopt;
}

namespace {

// What the page's long poll of a kind, waiting its turn, answers once a newer one replaces it.
struct Remplacement {
    std::string genre;
    std::function<void()> repondre;
};

// Runs `corps` as a task within the page's admission bound (the long polls' own for a long poll),
// or refuses the call with TROP_D_APPELS.
void lancer_appel_asynchrone(application::Application& application, Reponse& reponse, std::function<void()> corps,
                             std::optional<Remplacement> remplacement = std::nullopt) {
    auto demarrer = [&application, corps = std::move(corps)](commun::admission::Admission::Fin fin) {
        auto tache = [corps, fin = std::move(fin)] {
            corps();
            fin();
        };
        // Among the core's tasks, so that the orderly stop waits for it before the application goes.
        if (application.coeur)
            application.coeur->taches.lancer(std::move(tache));
        else
            commun::taches::lancer_tache(std::move(tache));
    };
    const bool admis =
        remplacement ? admission_attentes_longues().admettre(std::move(demarrer), std::move(remplacement->genre),
                                                             std::move(remplacement->repondre))
                     : admission_appels_page().admettre(std::move(demarrer));
    if (!admis) rejeter(reponse, TROP_D_APPELS);
}

// The kind of a long poll and its answer once replaced; none for any other call. The arguments
// are decoded first (a refusal is answered at once).
std::optional<Remplacement> remplacement_attente(const Commande& commande, const AppelCommande& appel,
                                                 const std::shared_ptr<Reponse>& reponse) {
    if (commande.attente_longue == nullptr || decoder_arguments(commande, appel) || !appel.arguments)
        return std::nullopt;
    auto genre = commande.attente_longue->genre(Arguments(*appel.arguments));
    if (!genre) return std::nullopt;
    return Remplacement{std::string(commande.nom) + "\n" + *genre,
                        [&commande, arguments = *appel.arguments, reponse] {
                            repondre(*reponse, commande.attente_longue->remplacee(Arguments(arguments)));
                        }};
}

}  // namespace

bool aiguiller_commande(application::Application& application, AppelCommande appel,
                        std::shared_ptr<Reponse> reponse) {
    const Commande* commande = trouver_commande(appel.nom);
    if (commande == nullptr) return false;
    if (commande->mode == Mode::Synchrone) {
        ContexteCommande contexte{application, appel.fenetre};
        executer(*commande, contexte, appel, *reponse);
        return true;
    }
    auto remplacement = remplacement_attente(*commande, appel, reponse);
    lancer_appel_asynchrone(
        application, *reponse,
        [&application, commande, appel = std::move(appel), reponse] {
            ContexteCommande contexte{application, appel.fenetre};
            executer(*commande, contexte, appel, *reponse);
        },
        std::move(remplacement));
    return true;
}

void traiter_appel_page(application::Application& application, plateforme::bureau::AppelPage appel,
                        std::shared_ptr<Reponse> reponse) {
    // The page's bridge posts {"commande": name, "args": {…}} or {"commande": name, "octets": …}.
    if (appel.message.size() > TAILLE_MESSAGE_MAX) return rejeter(*reponse, MESSAGE_TROP_VOLUMINEUX);
    auto message = json::analyser(appel.message);
    if (!message || !message->is_object() || !message->contains("commande") ||
        !(*message)["commande"].is_string())
        return rejeter(*reponse, "appel illisible de la page");
    AppelCommande commande{(*message)["commande"].get<std::string>(), std::nullopt, appel.fenetre};
    if (!message->contains("octets")) {
        auto args = message->find("args");
        commande.arguments = args != message->end() ? *args : Valeur::object();
    }

    // Only the program's own windows reach the program; the bridge exists in no other.
    if (!fenetre_du_programme(commande.fenetre))
        return rejeter(*reponse, autorisations::texte_refus(nom_cite(commande.nom)));

    if (commande.nom.starts_with("plugin:")) {
        const auto& table = autorisations::table_autorisations();
        if (!autorisations::verifier_autorisation(table, commande.nom, commande.fenetre, true))
            return rejeter(*reponse, autorisations::texte_refus(nom_cite(commande.nom)));
        const Operation* operation = trouver_operation(commande.nom);
        if (operation == nullptr) return rejeter(*reponse, texte_introuvable(commande.nom));
        auto executer_operation = [&application, operation, fenetre = commande.fenetre,
                                   arguments = commande.arguments ? *commande.arguments : Valeur::object(), reponse] {
            ContexteCommande contexte{application, fenetre};
            try {
                repondre(*reponse, operation->executer(contexte, arguments));
            } catch (const std::exception& e) {
                commun::journaliseur::journal_avert(CIBLE, "opération {} interrompue : {}", operation->nom, e.what());
                rejeter(*reponse, "tâche interrompue");
            }
        };
        if (operation->asynchrone) return lancer_appel_asynchrone(application, *reponse, std::move(executer_operation));
        return executer_operation();
    }

    const std::string nom = commande.nom;
    if (!aiguiller_commande(application, std::move(commande), reponse))
        rejeter(*reponse, texte_introuvable(nom));
}

}  // namespace quorlin::cadre::aiguillage
