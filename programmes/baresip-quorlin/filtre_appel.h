/* What our audio filters (the conference mix, the per-call recording) share: baresip 1.0.0 sets
 * up each side of a call's audio through its own handler, and both sides of one filter build the
 * same state. A filter declares its state `type`, with the two sides' bases as the members
 * `base.envoi` and `base.reception`, and one `preparer(type**, void** ctx, prm, audio, bool envoi)`;
 * this gives it the two handlers baresip calls. A side set up already is left as it is.
 *
 * baresip 1.0.0 also drops a call's receiving filters whenever the call's media stops being
 * two-way (a hold, from either side) or its codec changes, and never sets them up again: from
 * then on the call's received audio reaches no filter. Each of our modules, whichever is loaded,
 * relaunches such a call once it is two-way again (relance_ouvrir): its audio is stopped and
 * started, which sets up every filter anew, every module's. When several modules are loaded,
 * the first to relaunch a call leaves the others nothing to do: their new states have their
 * receiving sides. Each module is a library of its own, with its own copy of what follows. */
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>

#include "baresip_1_0_0.h"

/* The handler of one side: `st` its state's base type, `membre` that base in `type`. */
#define FILTRE_APPEL_PREPARATION(type, nom, st, membre, envoi)                                                \
    static int nom(struct st** stp, void** ctx, const struct aufilt* af, struct aufilt_prm* prm,               \
                   const struct audio* audio) {                                                                \
        (void)af;                                                                                               \
        if (stp == NULL) return EINVAL;                                                                         \
        if (*stp != NULL) return 0;                                                                             \
        type* etat = NULL;                                                                                      \
        const int erreur = preparer(&etat, ctx, prm, audio, envoi);                                             \
        if (erreur == 0) *stp = &etat->base.membre;                                                             \
        return erreur;                                                                                          \
    }

#define FILTRE_APPEL_PREPARATIONS(type)                                                                       \
    FILTRE_APPEL_PREPARATION(type, preparer_envoi, aufilt_enc_st, envoi, true)                                  \
    FILTRE_APPEL_PREPARATION(type, preparer_reception, aufilt_dec_st, reception, false)

/* The call whose audio this is; none when it is no longer, or not yet, among the agents' calls.
 * Main thread only. */
static inline struct call* appel_de_l_audio(const struct audio* audio) {
    for (struct le* u = list_head(uag_list()); u; u = u->next)
        for (struct le* a = list_head(ua_calls(u->data)); a; a = a->next)
            if (call_audio(a->data) == audio) return a->data;
    return NULL;
}

/* Whether the module's states of this audio lost their receiving side. Main thread. */
typedef bool(reception_perdue_h)(const struct audio* audio);

static struct tmr relance_minuterie;
static reception_perdue_h* relance_perdue;

static void relancer_appels(void* arg) {
    (void)arg;
    for (struct le* u = list_head(uag_list()); u; u = u->next)
        for (struct le* a = list_head(ua_calls(u->data)); a; a = a->next) {
            const struct call* appel = a->data;
            struct audio* audio = call_audio(appel);
            if (audio == NULL || call_state(appel) != CALL_STATE_ESTABLISHED || !relance_perdue(audio)) continue;
            if (sdp_media_dir(stream_sdpmedia(audio_strm(audio))) != SDP_SENDRECV) continue;
            audio_stop(audio);
            (void)audio_start(audio);
        }
}

/* A remote description comes before the call's media is updated from it: the check runs once the
 * update is done. */
static void relance_evenement(struct ua* ua, int ev, struct call* appel, const char* prm, void* arg) {
    (void)ua;
    (void)appel;
    (void)prm;
    (void)arg;
    if (ev == UA_EVENT_CALL_REMOTE_SDP) tmr_start(&relance_minuterie, 0, relancer_appels, NULL);
}

static inline int relance_ouvrir(reception_perdue_h* perdue) {
    relance_perdue = perdue;
    tmr_init(&relance_minuterie);
    return uag_event_register(relance_evenement, NULL);
}

static inline void relance_fermer(void) {
    uag_event_unregister(relance_evenement);
    tmr_cancel(&relance_minuterie);
}
