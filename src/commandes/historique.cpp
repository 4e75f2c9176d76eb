/*
 * Serves the page's call history, caller names and missed-call badge from the core's memory. A
 * request for names goes through the cache first; the numbers it lacks become a small batch for a
 * background task, so their names are not in the current answer. Shared data is read under its own
 * lock, held for a copy or a short test; where the history needs two locks, the state's is taken
 * before the name cache's.
 */
#include "commandes/historique.hpp"

#include "cadre/pont.hpp"
#include "commandes/outils.hpp"
#include "coeur/actions.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/historique.hpp"
#include "coeur/noms.hpp"
#include "coeur/numero.hpp"
#include "coeur/sauvegardes.hpp"
#include "commun/taches.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_set>

namespace quorlin::commandes::historique {
namespace {

namespace json = commun::json;
using coeur::coeur::Coeur;
using outils::le_coeur;
using outils::nul_ou_refus;

}  // namespace

NomsEnCache lire_noms_en_cache(const coeur::coeur::CacheNoms& cache, std::span<const std::string> numeros,
                               std::string_view indicatif) {
    NomsEnCache sortie{json::Valeur::object(), {}};
    // Numbers past the limit are ignored: they appear neither in the answer nor among the missing
    // ones.
    for (const auto& numero : numeros.first(std::min(numeros.size(), NUMEROS_MAX))) {
        const auto normalise = coeur::numero::normaliser_numero(numero, indicatif);
        if (!normalise) continue;
        const auto trouve = cache.entrees.find(*normalise);
        if (trouve == cache.entrees.end()) {
            sortie.absents.push_back(*normalise);
            continue;
        }
        json::Valeur entree = json::Valeur::object();
        entree["nom"] = trouve->second.nom;
        if (trouve->second.fiche) entree["fiche"] = *trouve->second.fiche;
        // Looked up by the normalised form but answered under the text the page sent, so two
        // spellings of one number each get an entry.
        sortie.reponse[numero] = std::move(entree);
    }
    return sortie;
}

std::vector<std::string> lot_a_rechercher(std::span<const std::string> absents,
                                          const std::unordered_map<std::string, std::int64_t>& recherches_le,
                                          std::int64_t maintenant) {
    std::vector<std::string> lot;
    for (const auto& numero : absents) {
        // Numbers left over when the batch is full are not kept for later; a new call has to bring
        // them again.
        if (lot.size() >= LOT_MAX) break;
        if (std::find(lot.begin(), lot.end(), numero) != lot.end()) continue;
        const auto dernier = recherches_le.find(numero);
        // With the six-hour interval, 21 600 s, a number asked at 1 000 is skipped at 22 599 and
        // taken again at 22 600.
        if (dernier != recherches_le.end() && maintenant - dernier->second < coeur::noms::INTERVALLE_RECHERCHE_S) continue;
        lot.push_back(numero);
    }
    return lot;
}

ImagePastille image_pastille() {
    ImagePastille image{};
    constexpr int cote = 32;
    for (int y = 0; y < cote; ++y)
        for (int x = 0; x < cote; ++x) {
            const double d = std::hypot(x - 15.5, y - 15.5);
            auto* pixel = &image[static_cast<std::size_t>((y * cote + x) * 4)];
            pixel[0] = 0xE5;
            pixel[1] = 0x3E;
            pixel[2] = 0x3E;
            // Distances start from 15.5, the middle of pixels 0 to 31: opaque up to 14.5, clear
            // from 15.5. Pixel (1, 15) is about 14.509 away, which gives 0.991 and an alpha of
            // 252; pixel (0, 15), at 15.508, gives 0.
            pixel[3] = static_cast<std::uint8_t>(255.0 * std::clamp(15.5 - d, 0.0, 1.0));
        }
    return image;
}

ResultatCommande noms_numeros(ContexteCommande& contexte, const Arguments& arguments) {
    const auto numeros = arguments.lire<std::vector<std::string>>("numeros");
    auto trouve = le_coeur(contexte);
    if (!trouve) return commun::erreur(std::move(trouve).erreur());
    const auto& coeur = *trouve;
    std::string indicatif;
    {
        std::lock_guard verrou(coeur->verrou);
        indicatif = coeur->etat.reglages.indicatif;
    }
    NomsEnCache lus;
    {
        std::lock_guard verrou(coeur->cache_noms.verrou);
        lus = lire_noms_en_cache(coeur->cache_noms.valeur, numeros, indicatif);
    }
    if (lus.absents.empty()) return std::move(lus.reponse);
    {
        std::lock_guard verrou(coeur->client_velmorand.verrou);
        if (!coeur->client_velmorand.valeur) return std::move(lus.reponse);
    }
    const auto maintenant = quorlin::coeur::noms::secondes_unix(*coeur);
    std::vector<std::string> lot;
    {
        std::lock_guard verrou(coeur->noms_recherches_le.verrou);
        lot = lot_a_rechercher(lus.absents, coeur->noms_recherches_le.valeur, maintenant);
    }
    // The empty batch is tested first, so the flag is not raised when no task would start. When a
    // lookup is already running, this batch is dropped rather than queued. The task holds its own
    // copy of the core pointer, which keeps the core alive until it ends.
    if (!lot.empty() && !coeur->recherche_noms_en_cours.exchange(true))
        coeur->taches.lancer([coeur, lot = std::move(lot)]() mutable {
            coeur::noms::rechercher_noms_contacts(coeur, std::move(lot));
        });
    return std::move(lus.reponse);
}

ResultatCommande historique(ContexteCommande& contexte, const Arguments&) {
    auto trouve = le_coeur(contexte);
    if (!trouve) return commun::erreur(std::move(trouve).erreur());
    auto& coeur = **trouve;
    std::vector<coeur::historique::LigneHistorique> lignes;
    {
        std::lock_guard verrou(coeur.verrou);
        lignes = coeur.etat.historique;
        // Taken while the state's lock is held: code that takes these two locks in the opposite
        // order could deadlock with this. Names are filled into the copy, not into the stored
        // history.
        std::lock_guard verrou_noms(coeur.cache_noms.verrou);
        coeur::actions::completer_noms_historique(coeur.cache_noms.valeur, lignes, coeur.etat.reglages.indicatif);
    }
    return json::valeur(lignes);
}

ResultatCommande marquer_manques_vus(ContexteCommande& contexte, const Arguments&) {
    auto trouve = le_coeur(contexte);
    if (!trouve) return commun::erreur(std::move(trouve).erreur());
    auto& coeur = **trouve;
    {
        std::lock_guard verrou(coeur.verrou);
        for (auto& ligne : coeur.etat.historique) ligne.vu = true;
        ++coeur.etat.revision_historique;
    }
    // The lines stay seen in memory when the file cannot take them: the next save of the history
    // writes them, and the page is told they were not kept.
    auto sauve = coeur::sauvegardes::sauvegarder_historique(coeur);
    coeur::etat_interface::publier_etat(coeur);
    // Publishing and clearing the notifications come before the save error is returned, since the
    // lines are seen in memory either way.
    if (coeur.pont) coeur.pont->oublier_notifications_manques();
    if (!sauve) return commun::erreur(std::move(sauve).erreur());
    return json::Valeur(nullptr);
}

ResultatCommande effacer_historique(ContexteCommande& contexte, const Arguments&) {
    auto trouve = le_coeur(contexte);
    if (!trouve) return commun::erreur(std::move(trouve).erreur());
    return nul_ou_refus(coeur::noms::effacer_historique_local(**trouve));
}

ResultatCommande pastille_appels(ContexteCommande& contexte, const Arguments& arguments) {
    const auto nombre = arguments.lire<std::uint32_t>("nombre");
    auto& bureau = contexte.application.bureau();
    // The main window, else the compact call window: the program's two page windows.
    const char* fenetre = bureau.existe("main") ? "main" : bureau.existe("mini") ? "mini" : nullptr;
    if (fenetre == nullptr) return json::Valeur(nullptr);
    const auto image = image_pastille();
    std::span<const std::uint8_t> pixels;
    // Zero sends an empty span, any other count the same disc without a figure. The span only
    // points into image, which must live until the call below returns.
    if (nombre > 0) pixels = image;
    // The desktop may have nowhere to draw it; the count stays on the page either way.
    (void)bureau.definir_pastille(fenetre, pixels);
    return json::Valeur(nullptr);
}

}  // namespace quorlin::commandes::historique
