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
 * book, where the automatic resume looks. They act on the current call, as 1.0.0's do (the
 * stand-in names it first with "callfind"):
 *   quorlin_attente yes|no   hold or resume; nothing is sent when the call already is so
 *   quorlin_decrocher        answer, leaving every other call as it is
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

static void* (*garde_uag_current)(void);
static void* (*garde_ua_call)(const void* ua);
static int (*garde_ua_answer)(void* ua, void* call, int vmode);
static struct garde_liste* (*garde_call_streaml)(const void* call);
static void* (*garde_call_audio)(const void* call);
static void* (*garde_audio_strm)(const void* audio);
static void* (*garde_stream_sdpmedia)(const void* stream);
static int (*garde_sdp_media_ldir)(const void* media);
static void (*garde_stream_hold)(void* stream, bool hold);
static int (*garde_call_modify)(void* call);

static int garde_tenir(void* pf, void* arg) {
    (void)pf;
    const struct garde_argument* argument = arg;
    const char* prm = argument != NULL ? argument->prm : NULL;
    bool tenir;
    if (prm != NULL && strcmp(prm, "yes") == 0) tenir = true;
    else if (prm != NULL && strcmp(prm, "no") == 0) tenir = false;
    else return EINVAL;
    void* appel = garde_ua_call(garde_uag_current());
    if (appel == NULL) return ENOENT;
    /* The audio stream's own direction tells whether the call is already as asked. */
    const int direction = garde_sdp_media_ldir(garde_stream_sdpmedia(garde_audio_strm(garde_call_audio(appel))));
    if (direction == (tenir ? GARDE_SDP_SENDONLY : GARDE_SDP_SENDRECV)) return 0;
    const struct garde_liste* flux = garde_call_streaml(appel);
    for (struct garde_le* le = flux != NULL ? flux->head : NULL; le != NULL; le = le->next)
        garde_stream_hold(le->data, tenir);
    return garde_call_modify(appel);
}

static int garde_decrocher(void* pf, void* arg) {
    (void)pf;
    (void)arg;
    void* ua = garde_uag_current();
    void* appel = garde_ua_call(ua);
    if (appel == NULL) return ENOENT;
    return garde_ua_answer(ua, appel, GARDE_VIDMODE_ON);
}

static const struct garde_commande garde_commandes[] = {
    {"quorlin_attente", 0, GARDE_CMD_PRM, "Hold (yes) or resume (no) the current call", garde_tenir},
    {"quorlin_decrocher", 0, 0, "Answer the current call", garde_decrocher},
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
    GARDE_TROUVER("uag_current", garde_uag_current);
    GARDE_TROUVER("ua_call", garde_ua_call);
    GARDE_TROUVER("ua_answer", garde_ua_answer);
    GARDE_TROUVER("call_streaml", garde_call_streaml);
    GARDE_TROUVER("call_audio", garde_call_audio);
    GARDE_TROUVER("audio_strm", garde_audio_strm);
    GARDE_TROUVER("stream_sdpmedia", garde_stream_sdpmedia);
    GARDE_TROUVER("sdp_media_ldir", garde_sdp_media_ldir);
    GARDE_TROUVER("stream_hold", garde_stream_hold);
    GARDE_TROUVER("call_modify", garde_call_modify);
    GARDE_TROUVER("baresip_commands", commandes);
    GARDE_TROUVER("cmd_register", inscrire);
    (void)inscrire(commandes(), garde_commandes, sizeof garde_commandes / sizeof garde_commandes[0]);
}
