#pragma once
// What the engine tests share: a free loopback port, and the scripted fake engine in a folder of
// its own, started as the real engine is.

#include "faux/attente.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/port_tenu.hpp"
#include "plateforme/processus.hpp"

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorlin::moteur::essai {

using namespace std::chrono_literals;

// A port the system had free a moment ago, as the engine's configuration reserves it.
inline std::uint16_t port_libre() { return faux::PortTenu(0).port(); }

inline std::string lire_texte(const std::filesystem::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void ecrire_texte(const std::filesystem::path& chemin, const std::string& texte) {
    std::ofstream(chemin, std::ios::binary) << texte;
}

using essais::attendre_que;

// A process that is gone, or that only waits to be reaped.
inline bool processus_fini(pid_t pid) {
    const auto info = plateforme::processus::lire_processus(pid);
    return !info || info->zombie;
}

// From the fake engine's journal in `dossier`: each command it received, as its name and first
// parameter, in order; and the process ids it started as, in order.
inline std::vector<std::pair<std::string, std::string>> commandes_recues(const std::filesystem::path& dossier) {
    std::vector<std::pair<std::string, std::string>> commandes;
    std::istringstream texte(lire_texte(dossier / "journal-faux"));
    for (std::string ligne; std::getline(texte, ligne);) {
        std::istringstream mots(ligne);
        std::string genre, jeton, nom, parametre;
        mots >> genre >> jeton >> nom >> parametre;
        if (genre == "recu") commandes.emplace_back(nom, parametre);
    }
    return commandes;
}
inline std::vector<pid_t> moteurs_lances(const std::filesystem::path& dossier) {
    std::vector<pid_t> pids;
    std::istringstream texte(lire_texte(dossier / "journal-faux"));
    for (std::string ligne; std::getline(texte, ligne);)
        if (ligne.starts_with("pret ")) pids.push_back(static_cast<pid_t>(std::stoi(ligne.substr(5))));
    return pids;
}

// The fake engine's folder: its "config" (the control port) and "scenario", and its journal.
class MoteurFaux {
public:
    explicit MoteurFaux(const std::string& scenario = "") {
        ecrire_texte(dossier() / "config", "ctrl_tcp_listen         127.0.0.1:" + std::to_string(port()) + "\n");
        ecrire_texte(dossier() / "scenario", scenario);
    }

    const std::filesystem::path& dossier() const { return dossier_.chemin(); }
    std::uint16_t port() const { return port_.port(); }
    static std::filesystem::path executable() { return QR_MOTEUR_FAUX; }

    plateforme::processus::Enfant lancer() const {
        auto enfant = plateforme::processus::lancer(executable(), {"-f", dossier().string()});
        if (!enfant) throw std::runtime_error(enfant.erreur());
        return std::move(enfant).valeur();
    }

    std::vector<std::string> journal() const {
        std::vector<std::string> lignes;
        std::istringstream texte(lire_texte(dossier() / "journal-faux"));
        for (std::string ligne; std::getline(texte, ligne);) lignes.push_back(ligne);
        return lignes;
    }
    // The journal's lines that start with `debut`.
    std::vector<std::string> lignes(const std::string& debut) const {
        std::vector<std::string> choisies;
        for (auto& ligne : journal())
            if (ligne.starts_with(debut)) choisies.push_back(ligne);
        return choisies;
    }
    bool attendre_ligne(const std::string& debut, std::size_t nombre = 1,
                        std::chrono::milliseconds duree = essais::ATTENTE_MAX) const {
        return attendre_que([&] { return lignes(debut).size() >= nombre; }, duree);
    }

private:
    faux::DossierTemporaire dossier_;
    faux::PortTenu port_{0};   // the control port, held for the fake engine
};

}  // namespace quorlin::moteur::essai
