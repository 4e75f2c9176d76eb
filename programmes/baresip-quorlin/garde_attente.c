/* Loaded into the stand-in's baresip with the control-port guard (same library).
 *
 * baresip 1.0.0 resumes a held call by itself: whenever a call closes (a dial refused with 404,
 * a hang-up, a consultation call that fails), it takes the last call marked held and resumes it,
 * and answering a call puts the call before it on hold the same way. The user, though, held that
 * call and the core still shows it held: the caller would hear the office and be heard while the
 * card says "En attente". Only the user's own action may take a call off hold.
 *
 * So the stand-in holds, resumes and answers through the commands defined here, which do what
 * 1.0.0's "hold", "resume" and "accept" do on the wire (every media stream sendonly and silent,
 * then a re-INVITE; or the call answered) but without marking the call held in baresip's own
 * book, where the automatic resume looks. Unlike 1.0.0's, they name their call and act on it
 * alone: 1.0.0's act on the current call, the newest one, and a call arriving between the
 * stand-in's "callfind" and the command would be held or answered in its place.
 *   quorlin_attente yes|no <call id>   hold or resume; nothing is sent when the call already is so
 *   quorlin_decrocher <call id>        answer, leaving every other call as it is
 *   quorlin_flux yes|no <call id>      set the streams alone, no re-INVITE: a refused one undone
 * A call the engine does not have (or no longer has) is refused with 1.0.0's own "call not found"
 * text. A hold or resume of a call not yet established is refused before anything is touched:
 * its streams held and its re-INVITE then refused would leave the call silent both ways once
 * answered. A hold or resume refused here changes nothing; one the peer refuses is undone by
 * the stand-in with quorlin_flux once it reads the answer.
 *
 * The functions are looked up at run time, as garde_transfert.c does; the few types are those of
 * baresip 1.0.0 and of libre, the engine this library is preloaded into. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <string.h>

#include "garde_attente.h"

/* libre's list (re_list.h). */
struct garde_le {
    struct garde_le* prev;
    struct garde_le* next;
    void* list;
    void* data;
};
struct garde_liste {
    struct garde_le* head;
    struct garde_le* tail;
};

/* baresip 1.0.0's command table entry and handler argument (baresip.h). */
typedef int (*garde_gestionnaire_t)(void* pf, void* arg);
struct garde_commande {
    const char* name;
    char key;
    int flags;
    const char* desc;
    garde_gestionnaire_t h;
};
struct garde_argument {
    char key;
    char* prm;
    void* data;
};
enum { GARDE_CMD_PRM = 1 << 0 };
enum { GARDE_VIDMODE_ON = 1 };
enum { GARDE_SDP_SENDONLY = 2, GARDE_SDP_SENDRECV = 3 };
enum { GARDE_CALL_STATE_ESTABLISHED = 5, GARDE_CALL_STATE_TERMINATED = 6 };

static struct garde_liste* (*garde_uag_list)(void);
static struct garde_liste* (*garde_ua_calls)(const void* ua);
static const char* (*garde_call_id)(const void* call);
static int (*garde_call_state)(const void* call);
static int (*garde_ua_answer)(void* ua, void* call, int vmode);
static struct garde_liste* (*garde_call_streaml)(const void* call);
static void* (*garde_call_audio)(const void* call);
static void* (*garde_audio_strm)(const void* audio);
static void* (*garde_stream_sdpmedia)(const void* stream);
static int (*garde_sdp_media_ldir)(const void* media);
static void (*garde_stream_hold)(void* stream, bool hold);
static int (*garde_call_modify)(void* call);
static int (*garde_re_hprintf)(void* pf, const char* fmt, ...);

/* The live call `id` of any user agent, and its agent; NULL when there is none. */
static void* garde_trouver_appel(const char* id, void** ua) {
    const struct garde_liste* agents = garde_uag_list();
    for (struct garde_le* a = agents != NULL ? agents->head : NULL; a != NULL; a = a->next) {
        const struct garde_liste* appels = garde_ua_calls(a->data);
        for (struct garde_le* c = appels != NULL ? appels->head : NULL; c != NULL; c = c->next) {
            const char* autre = garde_call_id(c->data);
            if (autre == NULL || strcmp(autre, id) != 0) continue;
            if (garde_call_state(c->data) == GARDE_CALL_STATE_TERMINATED) return NULL;
            if (ua != NULL) *ua = a->data;
            return c->data;
        }
    }
    return NULL;
}

static int garde_introuvable(void* pf, const char* id) {
    (void)garde_re_hprintf(pf, "call not found (id=%s)\n", id);
    return ENOENT;
}

static void garde_tenir_flux(void* appel, bool tenir) {
    const struct garde_liste* flux = garde_call_streaml(appel);
    for (struct garde_le* le = flux != NULL ? flux->head : NULL; le != NULL; le = le->next)
        garde_stream_hold(le->data, tenir);
}

/* "yes <id>" or "no <id>": the call asked for, NULL when refused (answered already). */
static void* garde_lire_tenue(void* pf, void* arg, const char* usage, bool* tenir) {
    const struct garde_argument* argument = arg;
    const char* prm = argument != NULL ? argument->prm : NULL;
    *tenir = prm != NULL && strncmp(prm, "yes ", 4) == 0;
    const char* id = NULL;
    if (*tenir) id = prm + 4;
    else if (prm != NULL && strncmp(prm, "no ", 3) == 0) id = prm + 3;
    if (id == NULL || *id == '\0') {
        (void)garde_re_hprintf(pf, "usage: %s yes|no <call id>\n", usage);
        return NULL;
    }
    void* appel = garde_trouver_appel(id, NULL);
    if (appel == NULL) {
        (void)garde_introuvable(pf, id);
        return NULL;
    }
    if (garde_call_state(appel) != GARDE_CALL_STATE_ESTABLISHED) {
        (void)garde_re_hprintf(pf, "call not established (id=%s)\n", id);
        return NULL;
    }
    return appel;
}

/* Its reply says "reinvite" when a re-INVITE went out: the peer's answer to it, which 1.0.0 keeps
 * to itself, is what tells whether the call is held (the stand-in reads it in the SIP trace). */
static int garde_tenir(void* pf, void* arg) {
    bool tenir = false;
    void* appel = garde_lire_tenue(pf, arg, "quorlin_attente", &tenir);
    if (appel == NULL) return EINVAL;
    /* The audio stream's own direction tells whether the call is already as asked. */
    const int direction = garde_sdp_media_ldir(garde_stream_sdpmedia(garde_audio_strm(garde_call_audio(appel))));
    if (direction == (tenir ? GARDE_SDP_SENDONLY : GARDE_SDP_SENDRECV)) return 0;
    garde_tenir_flux(appel, tenir);
    const int err = garde_call_modify(appel);
    if (err != 0) {
        garde_tenir_flux(appel, !tenir);
        return err;
    }
    (void)garde_re_hprintf(pf, "reinvite\n");
    return 0;
}

/* The peer refused the re-INVITE: the session stays as it was negotiated, so the streams go back
 * to it, without a new offer. */
static int garde_retablir(void* pf, void* arg) {
    bool tenir = false;
    void* appel = garde_lire_tenue(pf, arg, "quorlin_flux", &tenir);
    if (appel == NULL) return EINVAL;
    garde_tenir_flux(appel, tenir);
    return 0;
}

static int garde_decrocher(void* pf, void* arg) {
    const struct garde_argument* argument = arg;
    const char* id = argument != NULL ? argument->prm : NULL;
    if (id == NULL || *id == '\0') {
        (void)garde_re_hprintf(pf, "usage: quorlin_decrocher <call id>\n");
        return EINVAL;
    }
    void* ua = NULL;
    void* appel = garde_trouver_appel(id, &ua);
    if (appel == NULL) return garde_introuvable(pf, id);
    return garde_ua_answer(ua, appel, GARDE_VIDMODE_ON);
}

static const struct garde_commande garde_commandes[] = {
    {"quorlin_attente", 0, GARDE_CMD_PRM, "Hold (yes) or resume (no) the call <call id>", garde_tenir},
    {"quorlin_decrocher", 0, GARDE_CMD_PRM, "Answer the call <call id>", garde_decrocher},
    {"quorlin_flux", 0, GARDE_CMD_PRM, "Set the streams of the call <call id> held (yes) or not, without an offer",
     garde_retablir},
};

#define GARDE_TROUVER(nom, variable)                                  \
    do {                                                              \
        *(void**)(&(variable)) = dlsym(RTLD_DEFAULT, (nom));          \
        if ((variable) == NULL) return;                               \
    } while (0)

void garde_attente_installer(void) {
    /* Once baresip runs its loop (its first accepted connection): its modules are loaded. */
    static int fait = 0;
    if (fait) return;
    fait = 1;
    void* (*commandes)(void);
    int (*inscrire)(void*, const struct garde_commande*, size_t);
    GARDE_TROUVER("uag_list", garde_uag_list);
    GARDE_TROUVER("ua_calls", garde_ua_calls);
    GARDE_TROUVER("call_id", garde_call_id);
    GARDE_TROUVER("call_state", garde_call_state);
    GARDE_TROUVER("ua_answer", garde_ua_answer);
    GARDE_TROUVER("call_streaml", garde_call_streaml);
    GARDE_TROUVER("call_audio", garde_call_audio);
    GARDE_TROUVER("audio_strm", garde_audio_strm);
    GARDE_TROUVER("stream_sdpmedia", garde_stream_sdpmedia);
    GARDE_TROUVER("sdp_media_ldir", garde_sdp_media_ldir);
    GARDE_TROUVER("stream_hold", garde_stream_hold);
    GARDE_TROUVER("call_modify", garde_call_modify);
    GARDE_TROUVER("re_hprintf", garde_re_hprintf);
    GARDE_TROUVER("baresip_commands", commandes);
    GARDE_TROUVER("cmd_register", inscrire);
    (void)inscrire(commandes(), garde_commandes, sizeof garde_commandes / sizeof garde_commandes[0]);
}
