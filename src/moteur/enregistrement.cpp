#include "moteur/enregistrement.hpp"

#include "cadre/journaliseur.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/historique.hpp"
#include "coffre/fichier_local.hpp"
#include "moteur/configuration.hpp"
#include "moteur/flac.hpp"
#include "moteur/wav.hpp"
#include "velmorand/api.hpp"
#include "velmorand/televersement.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>
#include <system_error>

namespace quorlin::moteur::enregistrement {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::moteur::enregistrement";

using commun::erreur;
using coeur::appel::VoieEnregistrement;
using coeur::historique::StatutEnregistrement;
namespace fs = std::filesystem;

fs::path dossier_depots(const coeur::coeur::Coeur& coeur) {
    return coeur.demarrage.dossier / std::string(configuration::DOSSIER_ENREGISTREMENTS);
}

// A path the job may read or delete: a file named directly in the dump folder. The engine names
// its files; a path elsewhere, or one that climbs out, is not ours.
bool depot_du_dossier(const fs::path& dossier, const fs::path& chemin) {
    const auto nom = chemin.filename();
    return !dossier.empty() && !nom.empty() && nom != "." && nom != ".." &&
           chemin.lexically_normal().parent_path() == dossier.lexically_normal() &&
           chemin.lexically_normal().filename() == nom;
}

// Mixes interleaved frames of `canaux` samples down to mono in place: each frame's sum divided by
// the channel count, truncated toward zero; a last incomplete frame is divided the same way.
void mixer_mono(std::vector<std::int16_t>& echantillons, std::uint16_t canaux) {
    if (canaux < 2) return;
    std::size_t sortie = 0;
    for (std::size_t debut = 0; debut < echantillons.size(); debut += canaux) {
        const std::size_t fin = std::min(echantillons.size(), debut + canaux);
        std::int64_t somme = 0;
        for (std::size_t i = debut; i < fin; ++i) somme += echantillons[i];
        echantillons[sortie++] = static_cast<std::int16_t>(somme / canaux);
    }
    echantillons.resize(sortie);
    echantillons.shrink_to_fit();
}

// The stored file's name: the call id is the program's own, yet it becomes a file name only as
// a plain name.
std::optional<std::string> nom_stocke(std::string_view appel) {
    if (appel.empty() || appel == "." || appel == ".." ||
        appel.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return std::nullopt;
    return std::string(appel) + std::string(SUFFIXE_STOCKE);
}

std::string nom_annonce(std::int64_t horodatage_ms) {
    const auto secondes = static_cast<std::time_t>(horodatage_ms / 1000 - (horodatage_ms % 1000 < 0 ? 1 : 0));
    std::tm local{};
    ::localtime_r(&secondes, &local);
    char texte[32] = {};
    std::strftime(texte, sizeof texte, "%Y%m%d-%H%M%S", &local);
    return std::string(texte) + ".flac";
}

struct Encodage {
    StatutEnregistrement issue = StatutEnregistrement::Aucun;
    std::vector<std::uint8_t> flac;  // set when there is a stream to store
};

// Steps from the dumps to the FLAC stream; "aucun" without audio, "erreur" with its reason logged.
Encodage encoder_appel(const std::string& appel, const std::vector<FichierEnregistrement>& fichiers) {
    std::vector<FichierEnregistrement> enc, dec;
    for (const auto& f : fichiers) (f.voie == VoieEnregistrement::Enc ? enc : dec).push_back(f);
    auto echec = [&](std::string_view raison) {
        cadre::journaliseur::journal_avert(CIBLE, "enregistrement de l'appel {} en erreur : {}", appel, raison);
        return Encodage{StatutEnregistrement::Erreur, {}};
    };

    auto local = lire_voie_wav(enc);
    if (!local) return echec(local.erreur());
    auto distant = lire_voie_wav(dec);
    if (!distant) return echec(distant.erreur());
    if (!*local && !*distant) return {};
    const std::uint32_t frequence = std::max(*local ? (*local)->frequence : 0u, *distant ? (*distant)->frequence : 0u);
    if (frequence == 0) return {};

    std::vector<std::int16_t> voies[2];  // dec, enc
    std::optional<Voie>* lues[2] = {&*distant, &*local};
    for (int i = 0; i < 2; ++i) {
        auto& lue = *lues[i];
        if (!lue) continue;
        if (longueur_reechantillonnee(lue->echantillons.size(), lue->frequence, frequence) > TRAMES_MAX)
            return echec(TROP_LONG);
        voies[i] = lue->frequence == frequence ? std::move(lue->echantillons)
                                               : reechantillonner_pcm16(lue->echantillons, lue->frequence, frequence);
        lue.reset();
    }
    if (voies[0].empty() && voies[1].empty()) return {};
    auto flac = flac::encoder_stereo16(voies[0], voies[1], frequence, FLAC_MAX);
    if (!flac) return echec(flac.erreur());
    return {StatutEnregistrement::EnAttente, std::move(flac).valeur()};
}

// Encrypts and writes the stream, then queues its upload; the outcome.
StatutEnregistrement stocker(coeur::coeur::Coeur& coeur, const std::string& appel, const std::vector<std::uint8_t>& flac) {
    const auto nom = nom_stocke(appel);
    if (!nom) {
        cadre::journaliseur::journal_avert(CIBLE, "enregistrement d'un appel à l'identifiant inutilisable écarté");
        return StatutEnregistrement::Erreur;
    }
    const auto dossier = coeur.demarrage.dossier / std::string(DOSSIER_STOCKES);
    (void)coffre::fichier_local::creer_dossiers(dossier);
    const auto chemin = dossier / *nom;
    {
        const auto blob = coffre::fichier_local::chiffrer_local(coeur.cle_locale.vue(), flac);
        if (auto ecrit = coffre::fichier_local::ecrire_fichier_atomique(chemin, blob); !ecrit) {
            cadre::journaliseur::journal_avert(CIBLE, "enregistrement de l'appel {} non écrit : {}", appel, ecrit.erreur());
            return StatutEnregistrement::Erreur;
        }
    }
    const auto horodatage = coeur.horloge->horodatage_ms();
    coeur::coeur::Televersement entree;
    entree.idAppel = appel;
    entree.fichier = chemin.string();
    entree.nomFichier = nom_annonce(horodatage);
    entree.taille = flac.size();
    entree.empreinte = velmorand::api::hacher_sha256_hex(flac);
    entree.creeLe = horodatage / 1000 - (horodatage % 1000 < 0 ? 1 : 0);
    bool accepte = false;
    {
        std::lock_guard verrou(coeur.verrou);
        auto& etat = coeur.etat;
        if (auto it = etat.acceptations_enregistrement.find(appel); it != etat.acceptations_enregistrement.end())
            accepte = it->second;
        entree.accepte = accepte;
        etat.televersements.push_back(std::move(entree));
        (void)velmorand::televersement::enregistrer_file_televersements(coeur.fichier_televersements, etat.televersements);
    }
    cadre::journaliseur::journal_info(CIBLE, "enregistrement de l'appel {} stocké ({} octets)", appel, flac.size());
    return accepte ? StatutEnregistrement::EnAttente : StatutEnregistrement::Local;
}

}  // namespace

void finaliser_enregistrement(const std::shared_ptr<coeur::coeur::Coeur>& coeur, RemiseEnregistrement remise) {
    const auto dossier = dossier_depots(*coeur);
    std::erase_if(remise.fichiers, [&](const auto& f) { return !depot_du_dossier(dossier, f.chemin); });
    if (!remise.conserver) {
        supprimer_fichiers_enregistrement(dossier, remise.fichiers);
        return;
    }

    auto encodage = encoder_appel(remise.appel, remise.fichiers);
    auto issue = encodage.issue;
    if (!encodage.flac.empty()) {
        const auto flac = std::move(encodage.flac);
        issue = stocker(*coeur, remise.appel, flac);
    }
    supprimer_fichiers_enregistrement(dossier, remise.fichiers);

    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        auto ligne = std::find_if(etat.historique.begin(), etat.historique.end(),
                                  [&](const auto& l) { return l.id == remise.appel; });
        if (ligne != etat.historique.end()) {
            ligne->enregistrement = issue;
            ++etat.revision_historique;
            (void)coeur::historique::sauver_historique(coeur->fichier_historique, etat.historique);
        }
    }
    coeur->signal_televersements.reveiller();
    coeur::etat_interface::publier_etat(*coeur);
}

commun::Resultat<std::optional<Voie>> lire_voie_wav(const std::vector<FichierEnregistrement>& fichiers) {
    std::optional<Voie> voie;
    for (const auto& fichier : fichiers) {
        auto lu = wav::lire_wav_pcm16(fichier.chemin);
        if (!lu) {
            switch (lu.erreur()) {
                case wav::ErreurWav::Illisible: continue;
                case wav::ErreurWav::FormatInattendu: return erreur(std::string(FORMAT_INATTENDU));
                case wav::ErreurWav::TropGrand: return erreur(std::string(TROP_LONG));
            }
        }
        auto& pcm = *lu;
        mixer_mono(pcm.echantillons, pcm.canaux);
        if (!voie) {
            voie.emplace();
            voie->frequence = pcm.frequence;
        }
        const auto longueur = longueur_reechantillonnee(pcm.echantillons.size(), pcm.frequence, voie->frequence);
        if (voie->echantillons.size() + longueur > TRAMES_MAX) return erreur(std::string(TROP_LONG));
        if (pcm.frequence != voie->frequence)
            pcm.echantillons = reechantillonner_pcm16(pcm.echantillons, pcm.frequence, voie->frequence);
        if (voie->echantillons.empty())
            voie->echantillons = std::move(pcm.echantillons);
        else
            voie->echantillons.insert(voie->echantillons.end(), pcm.echantillons.begin(), pcm.echantillons.end());
    }
    return voie;
}

std::uint64_t longueur_reechantillonnee(std::uint64_t longueur, std::uint32_t source, std::uint32_t cible) {
    if (longueur == 0 || source == cible) return longueur;
    if (source == 0) return 0;
    return longueur * cible / source;
}

std::vector<std::int16_t> reechantillonner_pcm16(const std::vector<std::int16_t>& x, std::uint32_t source,
                                                 std::uint32_t cible) {
    if (x.empty() || source == cible) return x;
    // A rate of zero comes only from a broken header; there is nothing to interpolate from.
    const auto n = longueur_reechantillonnee(x.size(), source, cible);
    std::vector<std::int16_t> y(static_cast<std::size_t>(n));
    const std::size_t dernier = x.size() - 1;
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double p = static_cast<double>(i) * source / cible;
        const double m = std::floor(p);
        const double t = p - m;
        const auto k = static_cast<std::size_t>(m);
        const double a = x[std::min(k, dernier)];
        const double b = x[std::min(k + 1, dernier)];
        const double v = std::round(b * t + a * (1 - t));
        y[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return y;
}

void supprimer_fichiers_enregistrement(const fs::path& dossier, const std::vector<FichierEnregistrement>& fichiers) {
    for (const auto& f : fichiers) {
        if (!depot_du_dossier(dossier, f.chemin)) continue;
        std::error_code ignore;
        fs::remove(f.chemin, ignore);
    }
}

void balayer_enregistrements_en_cours(const fs::path& dossier_donnees) {
    const auto dossier = dossier_donnees / std::string(configuration::DOSSIER_ENREGISTREMENTS);
    std::error_code erreur;
    std::size_t effaces = 0;
    for (fs::directory_iterator it(dossier, erreur), fin; !erreur && it != fin; it.increment(erreur)) {
        std::error_code ignore;
        // A link is removed itself, never followed; folders are not the engine's.
        if (it->is_directory(ignore) && !it->is_symlink(ignore)) continue;
        if (fs::remove(it->path(), ignore)) ++effaces;
    }
    if (effaces > 0)
        cadre::journaliseur::journal_info(CIBLE, "{} fichier(s) audio d'une session précédente effacé(s)", effaces);
}

void retirer_televersement(coeur::coeur::Coeur& coeur, std::string_view id_appel, bool supprimer) {
    std::lock_guard verrou(coeur.verrou);
    auto& file = coeur.etat.televersements;
    auto it = std::find_if(file.begin(), file.end(), [&](const auto& t) { return t.idAppel == id_appel; });
    if (it == file.end()) return;
    const fs::path fichier = it->fichier;
    file.erase(it);
    if (supprimer) {
        std::error_code ignore;
        fs::remove(fichier, ignore);
    }
    (void)velmorand::televersement::enregistrer_file_televersements(coeur.fichier_televersements, file);
}

}  // namespace quorlin::moteur::enregistrement
