#include "trace_sip.hpp"

#include <algorithm>
#include <cctype>

namespace quorlin::relais {
namespace {

// Removes the terminal colour sequences baresip wraps the trace in (ESC '[' … letter).
std::string sans_couleurs(std::string_view texte) {
    std::string propre;
    for (std::size_t i = 0; i < texte.size(); ++i) {
        if (texte[i] == '\x1b' && i + 1 < texte.size() && texte[i + 1] == '[') {
            i += 2;
            while (i < texte.size() && !std::isalpha(static_cast<unsigned char>(texte[i]))) ++i;
            continue;
        }
        propre.push_back(texte[i]);
    }
    return propre;
}

std::string minuscules(std::string_view texte) {
    std::string s(texte);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string_view rogner(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::optional<Direction> lire_direction(std::string_view attribut) {
    if (attribut == "a=sendrecv") return Direction::EnvoiReception;
    if (attribut == "a=sendonly") return Direction::EnvoiSeul;
    if (attribut == "a=recvonly") return Direction::ReceptionSeule;
    if (attribut == "a=inactive") return Direction::Inactive;
    return std::nullopt;
}

}  // namespace

void TraceSip::ajouter(std::string_view octets) {
    reste_.append(octets);
    std::size_t debut = 0;
    for (std::size_t fin; (fin = reste_.find('\n', debut)) != std::string::npos; debut = fin + 1)
        ligne(sans_couleurs(std::string_view(reste_).substr(debut, fin - debut)));
    reste_.erase(0, debut);
    // A line without end for this long is not a trace line; keep memory bounded.
    if (reste_.size() > 65536) reste_.clear();
}

void TraceSip::ligne(std::string texte) {
    const std::string_view l = rogner(texte);
    // Each traced message starts with a line holding "#" alone.
    if (l == "#") {
        requete_sdp_ = corps_ = media_audio_ = false;
        call_id_.clear();
        session_.reset();
        audio_.reset();
        return;
    }
    if (!corps_) {
        if (l.starts_with("INVITE ") || l.starts_with("UPDATE ")) {
            requete_sdp_ = l.ends_with(" SIP/2.0");
            return;
        }
        const std::string petite = minuscules(l);
        if (petite.starts_with("call-id:")) call_id_ = std::string(rogner(l.substr(8)));
        else if (petite.starts_with("i:")) call_id_ = std::string(rogner(l.substr(2)));
        else if (l.empty() && requete_sdp_) corps_ = true;
        return;
    }
    if (!requete_sdp_ || call_id_.empty()) return;
    if (l.starts_with("m=")) {
        media_audio_ = l.starts_with("m=audio ");
    } else if (auto d = lire_direction(l)) {
        if (media_audio_) audio_ = d;
        else session_ = d;
    } else if (media_audio_ && l.starts_with("c=") && l.ends_with(" 0.0.0.0") && !audio_) {
        // The older form of hold: a null connection address.
        audio_ = Direction::Inactive;
    }
    if (l == "v=0" || l.starts_with("m=audio ") || lire_direction(l) || l.starts_with("c="))
        retenir(audio_.value_or(session_.value_or(Direction::EnvoiReception)));
}

void TraceSip::retenir(Direction direction) {
    directions_[call_id_] = Offre{direction, ++rangs_};
    if (directions_.size() <= APPELS_MAX) return;
    directions_.erase(std::min_element(directions_.begin(), directions_.end(), [](const auto& a, const auto& b) {
        return a.second.rang < b.second.rang;
    }));
}

std::optional<Direction> TraceSip::direction(const std::string& call_id) const {
    const auto it = directions_.find(call_id);
    if (it == directions_.end()) return std::nullopt;
    return it->second.direction;
}

}  // namespace quorlin::relais
