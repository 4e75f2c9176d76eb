/*
 * Turns the ALSA layer's PCM hints into microphone and loudspeaker lists, keeping the raw PCM name
 * as id and a one-line description as label. The variant without arguments uses the system's ALSA
 * layer, and the last function runs that one on a thread it joins, so its caller blocks until the
 * list is ready.
 */
#include "moteur/peripheriques.hpp"

#include "commun/texte.hpp"

#include <exception>
#include <optional>
#include <string_view>
#include <thread>

namespace quorlin::moteur::peripheriques {

namespace {

// ALSA names the system's default PCM "default" in both directions.
constexpr std::string_view PCM_PAR_DEFAUT = "default";
constexpr std::string_view PCM_NUL = "null";

// A description spreads over lines ("HDA Intel PCH, ALC892 Analog" then "Front speakers"); the
// page shows it on one.
std::string nom_affiche(const std::optional<std::string>& description) {
    std::string nom;
    if (description) {
        std::string_view reste = *description;
        while (!reste.empty()) {
            const auto fin = reste.find('\n');
            // On the last line `fin` is npos, and substr then takes all that remains. Blank lines
            // add no separator.
            const std::string_view ligne = commun::texte::rogner(reste.substr(0, fin));
            if (!ligne.empty()) {
                if (!nom.empty()) nom += ", ";
                nom += ligne;
            }
            if (fin == std::string_view::npos) break;
            reste.remove_prefix(fin + 1);
        }
    }
    return nom.empty() ? std::string(NOM_PAR_DEFAUT) : nom;
}

}  // namespace

PeripheriquesAudio lister_peripheriques_audio(plateforme::alsa::CoucheAlsa& alsa) {
    PeripheriquesAudio resultat;
    for (const auto& indice : alsa.indices_pcm()) {
        if (indice.nom.empty() || indice.nom == PCM_NUL) continue;
        const PeripheriqueAudio peripherique{indice.nom, nom_affiche(indice.description),
                                             indice.nom == PCM_PAR_DEFAUT};
        // These are two separate tests, not an else, so a hint without a direction lands in both
        // lists.
        if (!indice.direction || *indice.direction == "Input") resultat.micros.push_back(peripherique);
        if (!indice.direction || *indice.direction == "Output") resultat.hautParleurs.push_back(peripherique);
    }
    return resultat;
}

PeripheriquesAudio lister_peripheriques_audio() { return lister_peripheriques_audio(*plateforme::alsa::alsa_systeme()); }

PeripheriquesAudio lister_peripheriques_a_part() {
    PeripheriquesAudio liste;
    std::thread fil([&liste] {
        // An exception leaving a thread's function would end the whole program, so it is caught
        // here.
        try {
            liste = lister_peripheriques_audio();
        } catch (const std::exception&) {
            liste = {};
        }
    });
    fil.join();
    return liste;
}

}  // namespace quorlin::moteur::peripheriques
