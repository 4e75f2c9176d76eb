#pragma once
// baresip 1.0.0 reports a peer's re-INVITE only as CALL_REMOTE_SDP "offer", without the media
// direction that tells hold from resume. Its SIP trace ("-s", on standard output) shows every
// message; this reader keeps, for each Call-ID, the audio direction of the last INVITE or
// UPDATE carrying SDP. baresip prints a message before it handles it, and its control events
// after, so once the trace read so far is taken in, the offer an event speaks of is known.
//
// 1.0.0 does not report either how the peer answered a re-INVITE of ours (a hold, a resume): the
// reader also keeps, for each Call-ID, the INVITEs this engine sent and the final answers it got
// to them. The trace does not say which way a message went; its "src -> dst" line does, once the
// engine's own address in the dialog is known: the sender of the first INVITE for an outgoing
// call, its receiver for an incoming one.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::relais {

enum class Direction { EnvoiReception, EnvoiSeul, ReceptionSeule, Inactive };

// The peer holds the call when its offer sends only or nothing.
inline bool est_attente(Direction d) { return d == Direction::EnvoiSeul || d == Direction::Inactive; }

// The final answer the peer gave to a re-INVITE of ours.
struct IssueInvite {
    int code = 0;
    std::string raison;        // the reason phrase, as sent
    bool reessaye = false;     // the engine's SIP stack sends it again by itself (491, 500 with Retry-After)
};

class TraceSip {
public:
    // Bytes as they come; lines may be cut anywhere.
    void ajouter(std::string_view octets);
    // The direction of the last offer seen for this Call-ID.
    std::optional<Direction> direction(const std::string& call_id) const;
    // The call has ended: its offers are of no more use.
    void oublier(const std::string& call_id) {
        directions_.erase(call_id);
        dialogues_.erase(call_id);
    }

    // The CSeq of the latest INVITE this engine sent in the dialog; `sortant`: it placed the call.
    std::optional<std::uint32_t> derniere_invite_envoyee(const std::string& call_id, bool sortant) const;
    // The final answer this engine received to its INVITE of that CSeq, when one came.
    std::optional<IssueInvite> issue(const std::string& call_id, bool sortant, std::uint32_t cseq) const;

    // Call-IDs kept at most: every INVITE that reaches the engine is traced, calls it refuses
    // and never reports included, so the oldest offers give way.
    static constexpr std::size_t APPELS_MAX = 256;

private:
    void ligne(std::string texte);
    void retenir(Direction direction);
    void fin_entetes();
    void lire_cseq(std::string_view valeur);
    std::optional<std::string> adresse_locale(const std::string& call_id, bool sortant) const;

    std::string reste_;
    // The message being read.
    bool requete_sdp_ = false;   // an INVITE or UPDATE
    bool corps_ = false;         // past the blank line
    bool media_audio_ = false;
    std::string call_id_;
    std::optional<Direction> session_, audio_;
    bool transport_lu_ = false, debut_lu_ = false, entetes_finis_ = false;
    std::string source_, destination_;
    std::optional<int> code_;    // a response's status
    std::string raison_;
    bool invite_ = false;        // an INVITE request
    std::optional<std::uint32_t> cseq_;
    bool cseq_invite_ = false;   // its CSeq names INVITE
    bool reessai_ = false;       // Retry-After present
    struct Offre {
        Direction direction;
        std::uint64_t rang;   // when it was last seen
    };
    std::map<std::string, Offre> directions_;
    std::uint64_t rangs_ = 0;
    struct Envoi {
        std::uint32_t cseq;
        std::string source;
    };
    struct Reponse {
        std::uint32_t cseq;
        std::string destination;
        IssueInvite issue;
    };
    struct Dialogue {
        std::string source, destination;   // of its first INVITE
        std::vector<Envoi> invites;         // the latest few, either way
        std::vector<Reponse> reponses;      // final answers to INVITEs, either way
        std::uint64_t rang = 0;
    };
    std::map<std::string, Dialogue> dialogues_;
};

}  // namespace quorlin::relais
