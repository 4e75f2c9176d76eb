/*
 * Turns a raw stream of traced SIP text into two records per Call-ID: the audio direction of the
 * last SDP offer, and the recent INVITEs with their final answers. Bytes are cut into complete
 * lines, and each line moves a small state machine through a message's marker, transport line,
 * start line, headers and body. The blank line after the headers files the INVITE or answer, while
 * body lines update the direction as they come. Lookups then tell the two ends of a dialog apart
 * by address, using the first INVITE recorded for it. Both records share one counter for age and
 * are bounded separately.
 */
#include "trace_sip.hpp"

#include "moteur/protocole.hpp"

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
            // `i` rests on the closing letter here, and the loop's own increment steps over it. A
            // sequence with no closing letter swallows the rest of the line.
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

// The carriage return goes too, since lines are cut at the line feed alone; without that, the
// blank line ending the headers would never look empty. The result points into the caller's text.
std::string_view rogner(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Past `APPELS_MAX` Call-IDs, the one seen longest ago gives way.
template <class Valeur>
void borner(std::map<std::string, Valeur>& par_appel) {
    // Runs after each insertion, so removing one entry is enough. The entry just written holds the
    // highest rank and is not the one removed.
    if (par_appel.size() <= TraceSip::APPELS_MAX) return;
    par_appel.erase(std::min_element(par_appel.begin(), par_appel.end(), [](const auto& a, const auto& b) {
        return a.second.rang < b.second.rang;
    }));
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
    // Whatever follows the last line feed stays for the next call, so a line cut in two is read
    // once, whole.
    reste_.erase(0, debut);
    // A line without end for this long is not a trace line; keep memory bounded.
    if (reste_.size() > 65536) reste_.clear();
}

void TraceSip::ligne(std::string texte) {
    const std::string_view l = rogner(texte);
    // Each traced message starts with a line holding "#" alone, then its transport line
    // ("UDP 127.0.0.1:5060 -> 127.0.0.1:5070").
    if (l == "#") {
        requete_sdp_ = corps_ = media_audio_ = false;
        call_id_.clear();
        session_.reset();
        audio_.reset();
        transport_lu_ = entetes_finis_ = invite_ = cseq_invite_ = reessai_ = debut_lu_ = false;
        source_.clear();
        destination_.clear();
        code_.reset();
        raison_.clear();
        cseq_.reset();
        return;
    }
    if (!entetes_finis_) {
        if (!debut_lu_) {
            if (const auto fleche = l.find(" -> "); !transport_lu_ && fleche != std::string_view::npos) {
                transport_lu_ = true;
                const auto gauche = l.substr(0, fleche);
                const auto espace = gauche.rfind(' ');
                source_ = std::string(espace == std::string_view::npos ? gauche : gauche.substr(espace + 1));
                destination_ = std::string(rogner(l.substr(fleche + 4)));
                return;
            }
            // A blank line before the start line must not count as it, or the real start line
            // would be read as a header.
            if (l.empty()) return;
            debut_lu_ = true;
            // "SIP/2.0 486 Busy Here" gives code 486 from offset 8 and the reason "Busy Here" from
            // offset 11; the length test keeps both cuts inside the line.
            if (l.starts_with("SIP/2.0 ") && l.size() >= 11) {
                if (const auto code = moteur::protocole::lire_decimal_u32(l.substr(8, 3)))
                    code_ = static_cast<int>(*code);
                raison_ = std::string(rogner(l.substr(11)));
            } else if (l.starts_with("INVITE ") || l.starts_with("UPDATE ")) {
                requete_sdp_ = l.ends_with(" SIP/2.0");
                invite_ = requete_sdp_ && l.starts_with("INVITE ");
            }
            return;
        }
        // Header names match in any case, but values are cut from the original line because a
        // Call-ID is case-sensitive.
        const std::string petite = minuscules(l);
        if (petite.starts_with("call-id:")) call_id_ = std::string(rogner(l.substr(8)));
        else if (petite.starts_with("i:")) call_id_ = std::string(rogner(l.substr(2)));
        else if (petite.starts_with("cseq:")) lire_cseq(rogner(l.substr(5)));
        else if (petite.starts_with("retry-after:")) reessai_ = true;
        else if (l.empty()) {
            // Only INVITE and UPDATE bodies are read, so the SDP of a 200 answer leaves the
            // recorded direction alone.
            entetes_finis_ = true;
            fin_entetes();
            corps_ = requete_sdp_;
        }
        return;
    }
    if (!corps_ || call_id_.empty()) return;
    if (l.starts_with("m=")) {
        media_audio_ = l.starts_with("m=audio ");
    } else if (auto d = lire_direction(l)) {
        if (media_audio_) audio_ = d;
        else session_ = d;
    } else if (media_audio_ && l.starts_with("c=") && l.ends_with(" 0.0.0.0") && !audio_) {
        // The older form of hold: a null connection address.
        audio_ = Direction::Inactive;
    }
    // The trace marks no end of body, so the direction is recorded again at each relevant line.
    // "v=0" first records send-and-receive; a later "a=sendonly" under the audio line turns it
    // into EnvoiSeul. The audio section's own attribute wins over the session's.
    if (l == "v=0" || l.starts_with("m=audio ") || lire_direction(l) || l.starts_with("c="))
        retenir(audio_.value_or(session_.value_or(Direction::EnvoiReception)));
}

// "102 INVITE"
void TraceSip::lire_cseq(std::string_view valeur) {
    // Without a space the whole value is tried as the number, and the method does not count as
    // INVITE.
    const auto espace = valeur.find(' ');
    cseq_ = moteur::protocole::lire_decimal_u32(valeur.substr(0, espace));
    cseq_invite_ = espace != std::string_view::npos && rogner(valeur.substr(espace + 1)) == "INVITE";
}

// A message's headers are read: an INVITE sent or received, or a final answer to one, is noted
// for its dialog.
void TraceSip::fin_entetes() {
    constexpr std::size_t GARDES = 8;
    // Provisional answers such as 180 are left out, as are answers to other methods such as BYE.
    const bool reponse = code_ && *code_ >= 200 && cseq_invite_;
    if (call_id_.empty() || !cseq_ || (!invite_ && !reponse)) return;
    auto& d = dialogues_[call_id_];
    d.rang = ++rangs_;
    if (invite_) {
        // Only the first INVITE sets the two ends: a later one may come from the other side and
        // would swap them.
        if (d.source.empty()) {
            d.source = source_;
            d.destination = destination_;
        }
        d.invites.push_back({*cseq_, source_});
        if (d.invites.size() > GARDES) d.invites.erase(d.invites.begin());
    } else {
        // An answer travels back to whoever sent the INVITE, so its destination tells whose INVITE
        // it settles.
        d.reponses.push_back({*cseq_, destination_, {*code_, raison_, *code_ == 491 || (*code_ == 500 && reessai_)}});
        if (d.reponses.size() > GARDES) d.reponses.erase(d.reponses.begin());
    }
    borner(dialogues_);
}

std::optional<std::string> TraceSip::adresse_locale(const std::string& call_id, bool sortant) const {
    const auto it = dialogues_.find(call_id);
    if (it == dialogues_.end() || it->second.source.empty()) return std::nullopt;
    return sortant ? it->second.source : it->second.destination;
}

std::optional<std::uint32_t> TraceSip::derniere_invite_envoyee(const std::string& call_id, bool sortant) const {
    const auto locale = adresse_locale(call_id, sortant);
    if (!locale) return std::nullopt;
    const auto& invites = dialogues_.at(call_id).invites;
    // Newest first, passing over the peer's own INVITEs.
    for (auto it = invites.rbegin(); it != invites.rend(); ++it)
        if (it->source == *locale) return it->cseq;
    return std::nullopt;
}

// The CSeq alone is not enough: each side numbers its own requests, so both may have used 2 in the
// same dialog. The destination must be our address as well.
std::optional<IssueInvite> TraceSip::issue(const std::string& call_id, bool sortant, std::uint32_t cseq) const {
    const auto locale = adresse_locale(call_id, sortant);
    if (!locale) return std::nullopt;
    const auto& reponses = dialogues_.at(call_id).reponses;
    for (auto it = reponses.rbegin(); it != reponses.rend(); ++it)
        if (it->cseq == cseq && it->destination == *locale) return it->issue;
    return std::nullopt;
}

void TraceSip::retenir(Direction direction) {
    directions_[call_id_] = Offre{direction, ++rangs_};
    borner(directions_);
}

std::optional<Direction> TraceSip::direction(const std::string& call_id) const {
    const auto it = directions_.find(call_id);
    if (it == directions_.end()) return std::nullopt;
    return it->second.direction;
}

}  // namespace quorlin::relais
