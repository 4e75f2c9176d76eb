#pragma once
/* The few parts of Debian's baresip 1.0.0 that our own baresip modules use: that package installs
 * no header. Each form below is that version's, the only engine these modules are loaded into;
 * the types of libre (lists, memory, printing) come from its own headers (libre-dev). */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <re.h>

struct audio;
struct call;
struct ua;
struct commands;

/* A frame of samples going through the audio filters. */
struct auframe {
    int fmt; /* sample format; FORMAT_S16LE is the only one mixed here */
    void* sampv;
    size_t sampc; /* samples, all channels together */
    uint64_t timestamp;
};

enum { FORMAT_S16LE = 0 };

/* Audio filters: each call's audio asks every registered filter for an encoder state (on the
 * samples sent, in the sending thread) and a decoder state (on the samples received, in the
 * main thread). `ctx` is shared by the two states of one audio object. */
struct aufilt;

struct aufilt_enc_st {
    const struct aufilt* af;
    struct le le;
};

struct aufilt_dec_st {
    const struct aufilt* af;
    struct le le;
};

struct aufilt_prm {
    uint32_t srate;
    uint8_t ch;
    int fmt;
};

typedef int(aufilt_encupd_h)(struct aufilt_enc_st** stp, void** ctx, const struct aufilt* af,
                             struct aufilt_prm* prm, const struct audio* au);
typedef int(aufilt_encode_h)(struct aufilt_enc_st* st, struct auframe* af);
typedef int(aufilt_decupd_h)(struct aufilt_dec_st** stp, void** ctx, const struct aufilt* af,
                             struct aufilt_prm* prm, const struct audio* au);
typedef int(aufilt_decode_h)(struct aufilt_dec_st* st, struct auframe* af);

struct aufilt {
    struct le le;
    const char* name;
    aufilt_encupd_h* encupdh;
    aufilt_encode_h* ench;
    aufilt_decupd_h* decupdh;
    aufilt_decode_h* dech;
};

void aufilt_register(struct list* aufiltl, struct aufilt* af);
void aufilt_unregister(struct aufilt* af);
struct list* baresip_aufiltl(void);

/* Commands of the control link: a handler's non-zero return is a refusal, what it printed the
 * reply's text. */
struct cmd_arg {
    char key;
    char* prm;
    void* data;
};

struct cmd {
    const char* name;
    char key;
    int flags;
    const char* desc;
    re_printf_h* h;
};

int cmd_register(struct commands* commands, const struct cmd* cmdv, size_t cmdc);
void cmd_unregister(struct commands* commands, const struct cmd* cmdv);
struct commands* baresip_commands(void);

/* User agents and their calls (lists whose elements carry a `struct ua*` and a `struct call*`). */
enum { CALL_STATE_ESTABLISHED = 5 };

struct list* uag_list(void);
struct list* ua_calls(const struct ua* ua);
int call_state(const struct call* call);
bool call_is_onhold(const struct call* call);
struct audio* call_audio(const struct call* call);
struct stream;
struct stream* audio_strm(const struct audio* au);
struct sdp_media* stream_sdpmedia(const struct stream* strm);

/* A call's audio stopped and started again: every filter gets new states for it. */
int audio_start(struct audio* a);
void audio_stop(struct audio* a);

/* Events of the user agents, called in the main thread. The remote side's session description
 * comes before the call's streams and audio are updated from it. */
enum { UA_EVENT_CALL_REMOTE_SDP = 23 };
typedef void(ua_event_h)(struct ua* ua, int ev, struct call* call, const char* prm, void* arg);
int uag_event_register(ua_event_h* eh, void* arg);
void uag_event_unregister(ua_event_h* eh);

/* What the recording needs besides: a call's identity, its remote address, the configuration it
 * was started with (libre reads its values), and a way to put an event of ours into the stream the
 * control link relays. 1.0.0 has no event for a module's own news: the audio-error event carries
 * them, with a parameter of ours. */
enum { UA_EVENT_CALL_ESTABLISHED = 10, UA_EVENT_AUDIO_ERROR = 21 };
const char* call_id(const struct call* call);
const char* call_peeruri(const struct call* call);
struct conf* conf_cur(void);
void ua_event(struct ua* ua, int ev, struct call* call, const char* fmt, ...);
