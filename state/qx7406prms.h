/*
 * The one measurement state record of the process, its defaults and the
 * moves between the calibration in use and the calibration kept per form.
 * The daemon, the settings file and the shipment test share it; it uses
 * the compass library only. The preparation that asks the driver and the
 * chip (layout matrices, fuse ROM, the start of a run) is the daemon's
 * (daemon/qxmd_prepare.h).
 *
 * Vectors are x, y, z. Magnetic vectors in decomposition units (see
 * compass/qxsc_types.h), angles in 1/64 degree, acceleration 720 per g.
 * Per-form fields [2] are the persisted calibration (the settings file).
 */
#ifndef QX7406PRMS_H
#define QX7406PRMS_H

#include <stdint.h>

#include "compass/qxsc_monitor.h"
#include "compass/qxsc_types.h"

constexpr int QXMD_FORMS = 2;         /* forms with kept calibration */
constexpr int QXMD_HS_DEFAULT = 833;  /* normalisation scale and target */
constexpr int QXMD_HNAVE_DEFAULT = 8; /* samples the decomposition averages */
/* Field-change threshold [decomposition units]. */
constexpr int QXMD_FIELD_THRESHOLD = 2500;
constexpr int QXMD_FORM_SUSPEND = 8; /* calls until a new form comes into use */

typedef struct {
  int16_t m_ho[3];                      /* offset in use */
  int16_t m_hsuc_ho[QXMD_FORMS][3];     /* offset kept per form */
  int32_t m_ho32[3];                    /* offset in use, never clipped */
  int16_t m_hs[3];                      /* normalisation scale, 833 */
  int16_t m_hflucv_href[QXMD_FORMS][3]; /* field-change reference per form */
  QXSC_FieldCheck m_hflucv;             /* field-change check state */
  int16_t m_hdata[QXSC_HISTORY_LEN][3]; /* decomposed history, newest first */
  int16_t m_hn;                     /* new vectors of the last decomposition */
  int16_t m_hvec[3];                /* normalised, layout-converted vector */
  int16_t m_asa[3];                 /* fuse-ROM adjustment, 0..255 */
  QXSC_EstimatorState m_estimator;  /* offset estimator */
  int32_t m_hdst;                   /* accuracy level in use, 0..3 */
  int32_t m_hsuc_hdst[QXMD_FORMS];  /* accuracy level kept per form */
  int16_t m_form;                   /* form in use, 0 or 1 */
  int16_t m_cntSuspend;             /* form-change countdown */
  int16_t m_dirResult;              /* last solver result bits */
  int16_t m_hnave;                  /* 8 */
  int16_t m_dvec[3];                /* reference direction, (0, 0, 0) */
  int16_t m_yaw;                    /* filtered yaw [1/64 degree] */
  int16_t m_dip;                    /* [1/64 degree] */
  int16_t m_hnorm;                  /* [decomposition units] */
  int16_t m_hhoriz;                 /* [decomposition units] */
  int16_t m_anorm;                  /* [1/720 g] */
  int16_t m_pitch180;               /* [1/64 degree] */
  int16_t m_pitch90;                /* [1/64 degree] */
  int16_t m_roll180;                /* [1/64 degree] */
  int16_t m_roll90;                 /* [1/64 degree] */
  int16_t m_rotation[9];            /* Q14, row by row */
  int16_t m_quaternion[4];          /* Q14, w x y z */
  int16_t m_avec[3];                /* acceleration [1/720 g] */
  int16_t m_hlayout[QXMD_FORMS][9]; /* magnetometer layout matrix per form */
  int16_t m_alayout[QXMD_FORMS][9]; /* accelerometer layout matrix per form */
  int32_t m_layout;                 /* layout number 1..8 */
  int16_t m_cntEstimate;            /* measurements to the next estimation */
  int16_t m_outbit;                 /* 1: 16-bit output, 0: 14-bit */
  int32_t m_hbase[3];               /* base value in use */
  int32_t m_hsuc_hbase[QXMD_FORMS][3]; /* base value kept per form */
  int16_t m_monitorOn;         /* 1: field monitor on (qxmd_monitor.h) */
  QXSC_FieldMonitor m_monitor; /* field-consistency monitor */
  QXSC_MonitorReference m_monitorKept; /* the monitor's kept reference
                                          (qxmd_monitor.h); magnitude 0:
                                          none */
  int32_t m_monitorBase[3]; /* base and form the monitor's confirmed offset */
  int16_t m_monitorForm;    /* belongs to (qxmd_monitor.h) */
} QX7406PRMS;

/* Zeroes the twenty persisted values of both forms, nothing else. */
void ClearPersistedParameters(QX7406PRMS* prms);

/* InitQX7406PRMS without the driver: zeroes, defaults and the four identity
   layout matrices. InitQX7406PRMS starts with it; offline tools use it
   alone. */
void InitQX7406PRMSDefaults(QX7406PRMS* prms);
/* What InitQX7406_Measure does after the chip reset: m_form = form (0 or 1;
   any other value counts as 0), the form loaded, both countdowns 0. No
   device request and no log line. */
void PrepareMeasure(QX7406PRMS* prms, int16_t form);

/* Puts the kept calibration of form f into use: offset (16 and 32 bits),
   accuracy level, base, cleared history, estimator initialised (built-in
   tables, mode 1, that offset and level), field check with the form's
   reference and the threshold 2500. A form outside 0..1 changes nothing. */
void LoadForm(QX7406PRMS* prms, int16_t form);
/* Copies the calibration in use into the kept values of form f (offset,
   level, field-check reference, base) and re-synchronises m_ho32 with m_ho.
   A form outside 0..1 changes nothing. */
void PersistForm(QX7406PRMS* prms, int16_t form);

#endif /* QX7406PRMS_H */
