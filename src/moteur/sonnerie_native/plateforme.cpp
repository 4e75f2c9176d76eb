#include "moteur/sonnerie_native/plateforme.hpp"

#include "commun/journaliseur.hpp"
#include "commun/taches.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace quorlin::moteur::sonnerie_native::plateforme {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::sonnerie_native::plateforme";

using commun::journaliseur::journal_avert;
using commun::erreur;
using commun::Resultat;
namespace alsa = ::quorlin::plateforme::alsa;
namespace taches = commun::taches;
using Horloge = std::chrono::steady_clock;

namespace {

// The longest nap between two turns of the loop, so that a stop is seen quickly.
constexpr std::chrono::milliseconds SOMME_MAX = 20ms;

struct Lecture {
    std::shared_ptr<alsa::CoucheAlsa> alsa;
    std::vector<std::int16_t> echantillons;
    std::uint32_t taux;
    std::optional<std::string> sortie;
    std::shared_ptr<std::atomic<bool>> arret;
};

// A chosen output must play: a device the hints list as capture only is refused.
Resultat<void> verifier_sortie(alsa::CoucheAlsa& couche, const std::string& sortie) {
    for (const auto& indice : couche.indices_pcm())
        if (indice.nom == sortie && indice.direction && *indice.direction == "Input")
            return erreur(fmt::format("« {} » n'est pas une sortie audio", sortie));
    return {};
}

// Feeds the samples in a loop until the stop flag rises. The device is kept AVANCE ahead of the
// monotonic clock: frames "played" are counted from the time since `base`, and after a stall
// (the thread fell behind the device) the count starts afresh instead of rushing to catch up.
Resultat<void> boucle_lecture_sonnerie(Lecture& lecture, alsa::FluxLecture& flux,
                                       taches::EnvoiUneFois<Resultat<void>>& rapport) {
    const auto& echantillons = lecture.echantillons;
    const std::uint64_t taux = lecture.taux;
    const std::uint64_t avance_max = std::max<std::uint64_t>(1, taux * AVANCE.count() / 1000);
    std::size_t position = 0;
    auto base = Horloge::now();
    std::uint64_t ecrites = 0;
    bool signale = false;

    while (!lecture.arret->load()) {
        const auto maintenant = Horloge::now();
        const auto ecoule = std::chrono::duration_cast<std::chrono::nanoseconds>(maintenant - base);
        std::uint64_t jouees = static_cast<std::uint64_t>(ecoule.count()) * taux / 1'000'000'000;
        if (jouees > ecrites) {
            base = maintenant;
            ecrites = 0;
            jouees = 0;
        }
        const std::uint64_t avance = ecrites - jouees;
        if (avance >= avance_max) {
            // The whole lead is queued: report the start once, then sleep until room is due.
            if (!signale) {
                rapport.envoyer({});
                signale = true;
            }
            const auto du = std::chrono::nanoseconds((avance - avance_max + 1) * 1'000'000'000 / taux);
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(du, SOMME_MAX));
            continue;
        }
        const std::size_t voulues = static_cast<std::size_t>(
            std::min<std::uint64_t>(avance_max - avance, echantillons.size() - position));
        auto prises = flux.ecrire(std::span(echantillons).subspan(position, voulues));
        if (!prises) return erreur(prises.erreur());
        if (prises.valeur() == 0) {
            auto place = flux.attendre_place(DELAI_SORTIE);
            if (!place) return erreur(place.erreur());
            if (!place.valeur()) return erreur(std::string(TEXTE_NE_REPOND_PLUS));
            continue;
        }
        position = (position + prises.valeur()) % echantillons.size();
        ecrites += prises.valeur();
    }
    return {};
}

void fil_lecture_sonnerie(Lecture lecture, taches::EnvoiUneFois<Resultat<void>> rapport) {
    pthread_setname_np(pthread_self(), "sonnerie-video");
    Resultat<void> fin = [&]() -> Resultat<void> {
        if (lecture.sortie)
            if (auto verifiee = verifier_sortie(*lecture.alsa, *lecture.sortie); !verifiee) return verifiee;
        auto flux = lecture.alsa->ouvrir_lecture(lecture.sortie, lecture.taux);
        if (!flux) return erreur(flux.erreur());
        return boucle_lecture_sonnerie(lecture, *flux.valeur(), rapport);
    }();
    // Success only stands for a ring stopped before it ever filled the device.
    if (fin) {
        rapport.envoyer({});
        return;
    }
    // An error is first the start's answer; once the start has been answered (or given up on),
    // nobody is left to tell but the log.
    const std::string texte = fin.erreur();
    if (!rapport.envoyer(std::move(fin))) journal_avert(CIBLE, "sonnerie vidéo interrompue : {}", texte);
}

}  // namespace

Resultat<LectureSonnerie> demarrer_lecture_sonnerie(std::shared_ptr<alsa::CoucheAlsa> alsa,
                                                    std::vector<std::int16_t> echantillons, std::uint32_t taux,
                                                    std::optional<std::string> sortie,
                                                    std::chrono::milliseconds delai) {
    if (echantillons.empty() || taux == 0) throw std::invalid_argument("sonnerie sans échantillons");
    auto arret = std::make_shared<std::atomic<bool>>(false);
    auto [envoi, attente] = taches::une_fois<Resultat<void>>();
    LectureSonnerie lecture{arret, std::nullopt};
    try {
        lecture.fil.emplace(fil_lecture_sonnerie,
                            Lecture{std::move(alsa), std::move(echantillons), taux, std::move(sortie), arret},
                            std::move(envoi));
    } catch (const std::system_error& e) {
        return erreur(e.code().message());
    }
    auto rapport = attente.attendre_pour(delai);
    if (!rapport) {
        // The output hangs: give up on it without waiting, the thread ends when its call returns.
        arret->store(true);
        lecture.fil->detach();
        return erreur(std::string(TEXTE_SANS_REPONSE));
    }
    if (!*rapport) {
        arreter_lecture_sonnerie(lecture);
        return erreur(std::move(*rapport).erreur());
    }
    return lecture;
}

void arreter_lecture_sonnerie(LectureSonnerie& lecture) {
    if (lecture.arret) lecture.arret->store(true);
    if (lecture.fil && lecture.fil->joinable()) lecture.fil->join();
    lecture.fil.reset();
}

}  // namespace quorlin::moteur::sonnerie_native::plateforme
