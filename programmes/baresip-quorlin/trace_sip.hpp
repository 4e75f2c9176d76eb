#pragma once
// baresip 1.0.0 reports a peer's re-INVITE only as CALL_REMOTE_SDP "offer", without the media
// direction that tells hold from resume. Its SIP trace ("-s", on standard output) shows every
// message; this reader keeps, for each Call-ID, the audio direction of the last INVITE or
// UPDATE carrying SDP. baresip prints a message before it handles it, and its control events
// after, so once the trace read so far is taken in, the offer an event speaks of is known.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::relais {

enum class Direction { EnvoiReception, EnvoiSeul, ReceptionSeule, Inactive };

// The peer holds the call when its offer sends only or nothing.
inline bool est_attente(Direction d) { return d == Direction::EnvoiSeul || d == Direction::Inactive; }

class TraceSip {
public:
    // Bytes as they come; lines may be cut anywhere.
    void ajouter(std::string_view octets);
    // The direction of the last offer seen for this Call-ID.
    std::optional<Direction> direction(const std::string& call_id) const;
    // The call has ended: its offers are of no more use.
    void oublier(const std::string& call_id) { directions_.erase(call_id); }

    // Call-IDs kept at most: every INVITE that reaches the engine is traced, calls it refuses
    // and never reports included, so the oldest offers give way.
    static constexpr std::size_t APPELS_MAX = 256;

private:
    void ligne(std::string texte);
    void retenir(Direction direction);

    std::string reste_;
    // The message being read.
    bool requete_sdp_ = false;   // an INVITE or UPDATE
    bool corps_ = false;         // past the blank line
    bool media_audio_ = false;
    std::string call_id_;
    std::optional<Direction> session_, audio_;
    struct Offre {
        Direction direction;
        std::uint64_t rang;   // when it was last seen
    };
    std::map<std::string, Offre> directions_;
    std::uint64_t rangs_ = 0;
};

}  // namespace quorlin::relais
