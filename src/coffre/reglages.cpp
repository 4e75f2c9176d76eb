#include "coffre/reglages.hpp"

#include "coffre/fichier_local.hpp"
#include "commun/crypto.hpp"

namespace quorlin::coffre::reglages {

namespace {

namespace json = commun::json;

// The most bytes reglages.json may hold when read at start: far above any settings record.
constexpr std::size_t OCTETS_MAX = 1u << 20;

// The member `cle` of a record given as an object, or at its position when given as an array.
template <class T>
const json::Valeur* membre_donne(const json::Valeur& record, std::string_view cle) {
    if (record.is_object()) {
        auto trouve = record.find(cle);
        return trouve == record.end() ? nullptr : &*trouve;
    }
    if (record.is_array()) {
        const std::size_t rang = *json::identifier_champ<T>(cle);
        return rang < record.size() ? &record[rang] : nullptr;
    }
    return nullptr;
}

}  // namespace

commun::Resultat<Reglages, json::ErreurJson> lire_reglages(std::string_view octets) {
    return json::lire<Reglages>(octets);
}

commun::Resultat<void> enregistrer_reglages(const std::filesystem::path& chemin, const Reglages& reglages) {
    // A document in place that does not read is the user's, left untouched at start: the first
    // write over it keeps a copy beside it, or does not happen.
    auto en_place = fichier_local::lire_fichier_stocke(chemin, OCTETS_MAX);
    const bool illisible = en_place.etat == fichier_local::EtatLecture::TropGrand ||
                           en_place.etat == fichier_local::EtatLecture::NonLisible ||
                           (en_place.etat == fichier_local::EtatLecture::Lu && !lire_reglages(en_place.octets));
    // The bytes may hold a TURN password written by an older version.
    commun::crypto::effacer(en_place.octets);
    if (illisible && !fichier_local::copier_de_cote(chemin)) return commun::erreur(std::string(ILLISIBLE_GARDE));
    return fichier_local::ecrire_fichier_atomique(chemin, json::ecrire_joli(reglages));
}

Reglages reglages_demarrage(const std::filesystem::path& chemin, coffre::Coffre& secrets) {
    Reglages reglages;
    auto lecture = fichier_local::lire_fichier_stocke(chemin, OCTETS_MAX);
    if (lecture.etat != fichier_local::EtatLecture::Absent) {
        std::optional<Reglages> lues;
        if (lecture.etat == fichier_local::EtatLecture::Lu)
            if (auto lu = lire_reglages(lecture.octets)) lues = std::move(lu).valeur();
        // A file that does not read stays as it is: the defaults serve, and the first write
        // keeps the document beside (enregistrer_reglages).
        if (lues) reglages = std::move(*lues);
        // The bytes may hold a TURN password written by an older version.
        commun::crypto::effacer(lecture.octets);
    }

    if (!reglages.demarrageAutoImpose) {
        reglages.demarrerAvecWindows = true;
        reglages.demarrageAutoImpose = true;
        (void)enregistrer_reglages(chemin, reglages);
    }

    std::string mot_de_passe = std::exchange(reglages.reseau.turnMotDePasse, std::string());
    if (!mot_de_passe.empty() && mot_de_passe != MASQUE_MOT_DE_PASSE) {
        if (secrets.ecrire(coffre::entrees::TURN_MOT_DE_PASSE, mot_de_passe))
            (void)enregistrer_reglages(chemin, reglages);
        else
            reglages.reseau.turnMotDePasse = std::move(mot_de_passe);
    }
    commun::crypto::effacer(mot_de_passe);
    return reglages;
}

json::Valeur valeur_reglages(const Reglages& reglages) { return json::valeur(reglages); }

commun::Resultat<Reglages> reglages_depuis_valeur(json::Valeur valeur) {
    auto lues = json::lire_valeur<Reglages>(valeur);
    if (!lues) return commun::erreur(std::move(lues).erreur().message);
    return std::move(lues).valeur();
}

bool nomme_mot_de_passe_turn(const json::Valeur& page) {
    const json::Valeur* reseau = membre_donne<Reglages>(page, "reseau");
    return reseau && membre_donne<Reseau>(*reseau, "turnMotDePasse");
}

}  // namespace quorlin::coffre::reglages
