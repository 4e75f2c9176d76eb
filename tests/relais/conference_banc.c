/* The conference module run in a program of its own, with the sanitizers, outside baresip: its
 * filter is driven by three fake calls (48 kHz stereo, 8 kHz and 16 kHz mono, frames of 20 ms
 * and now and then of 60 ms), each sending silence and receiving a half-scale tone, all joined.
 * The baresip functions it calls are stubbed here; libre and speexdsp are the real ones. Each
 * call must hear the two others, under the mix's ceiling; any fault or leak the sanitizers see
 * fails the run. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "baresip_1_0_0.h"
#include "limiteur_conference.h"

extern const struct mod_export exports;
static struct aufilt* filtre;
static struct cmd const* commandes;
static struct list uas, appels;
static struct le le_ua, le_appels[3];
static int fausses_audios[3];
static int faux_ua;

void aufilt_register(struct list* l, struct aufilt* af) { (void)l; filtre = af; }
void aufilt_unregister(struct aufilt* af) { (void)af; }
struct list* baresip_aufiltl(void) { return NULL; }
int cmd_register(struct commands* c, const struct cmd* v, size_t n) { (void)c; (void)n; commandes = v; return 0; }
void cmd_unregister(struct commands* c, const struct cmd* v) { (void)c; (void)v; }
struct commands* baresip_commands(void) { return NULL; }
struct list* uag_list(void) { return &uas; }
struct list* ua_calls(const struct ua* ua) { (void)ua; return &appels; }
int call_state(const struct call* c) { (void)c; return CALL_STATE_ESTABLISHED; }
bool call_is_onhold(const struct call* c) { (void)c; return false; }
struct audio* call_audio(const struct call* c) { return (struct audio*)c; }
const char* call_id(const struct call* c) { return (const char*[]){"a0", "a1", "a2"}[(const int*)c - fausses_audios]; }
struct stream* audio_strm(const struct audio* a) { (void)a; return NULL; }
struct sdp_media* stream_sdpmedia(const struct stream* s) { (void)s; return NULL; }
int audio_start(struct audio* a) { (void)a; return 0; }
void audio_stop(struct audio* a) { (void)a; }
int uag_event_register(ua_event_h* h, void* a) { (void)h; (void)a; return 0; }
void uag_event_unregister(ua_event_h* h) { (void)h; }

static int imprimer(const char* p, size_t n, void* arg) { (void)arg; fwrite(p, 1, n, stdout); return 0; }

int main(void) {
    exports.init();
    list_append(&uas, &le_ua, &faux_ua);
    const uint32_t frequences[3] = {48000, 8000, 16000};
    const uint8_t canaux[3] = {2, 1, 1};
    struct aufilt_enc_st* envoi[3] = {0};
    struct aufilt_dec_st* reception[3] = {0};
    void* ctx[3] = {0};
    for (int i = 0; i < 3; ++i) {
        list_append(&appels, &le_appels[i], &fausses_audios[i]);
        struct aufilt_prm prm = {frequences[i], canaux[i], FORMAT_S16LE};
        filtre->encupdh(&envoi[i], &ctx[i], filtre, &prm, (struct audio*)&fausses_audios[i]);
        filtre->decupdh(&reception[i], &ctx[i], filtre, &prm, (struct audio*)&fausses_audios[i]);
    }
    struct re_printf pf = {imprimer, NULL};
    commandes[0].h(&pf, NULL);
    static int16_t tampon[5760];
    int crete[3] = {0};
    for (int trame = 0; trame < 500; ++trame)
        for (int i = 0; i < 3; ++i) {
            /* 20 ms, with a 60 ms frame now and then */
            const size_t n = frequences[i] * (trame % 7 == 0 ? 60 : 20) / 1000 * canaux[i];
            for (size_t t = 0; t < n; ++t)
                tampon[t] = (int16_t)(16000 * sin(2 * M_PI * (500 + 300 * i) * (double)(trame * n + t) / canaux[i] / frequences[i]));
            struct auframe af = {FORMAT_S16LE, tampon, n, 0};
            filtre->dech(reception[i], &af);
            memset(tampon, 0, n * 2);
            filtre->ench(envoi[i], &af);
            for (size_t t = 0; t < n; ++t)
                if (abs(tampon[t]) > crete[i]) crete[i] = abs(tampon[t]);
        }
    for (int i = 0; i < 3; ++i) {
        mem_deref(envoi[i]);
        mem_deref(reception[i]);
    }
    exports.close();
    int echec = 0;
    for (int i = 0; i < 3; ++i)
        if (crete[i] > PLAFOND_MELANGE || crete[i] < 20000) {
            fprintf(stderr, "appel %d : crête %d\n", i, crete[i]);
            echec = 1;
        }
    return echec;
}
