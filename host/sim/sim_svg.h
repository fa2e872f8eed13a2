/*
 * Pictures of a simulator run as hand-written SVG text:
 *  - "<scenario>-angles.svg": heading, pitch and roll as reported against
 *    the truth over time (s, min or h by the run's length), the heading
 *    error (+-3 degrees full scale) and the offset error (uT, log scale),
 *    values beyond either marked on the edge, with the accuracy level of
 *    the reports shaded (grey: open without reports, white: closed) and the
 *    scenario's events marked: labelled in lanes above the panels, or,
 *    where the labels do not fit, numbered and listed below;
 *  - "<scenario>-samples.svg": the offset estimator's admitted samples in
 *    the xy, yz and zx projections (decomposition units, ticks in uT) on
 *    one scale that holds the circle and the bulk of the samples (points
 *    beyond drawn on the edge and counted), with the fitted sphere's circle
 *    (centre: the offset estimate m_ho + m_hbase, radius: the estimator's
 *    last accept radius) and the true offset.
 */
#ifndef QXMD_SIM_SVG_H
#define QXMD_SIM_SVG_H

#include <string>

#include "host/sim/sim_result.h"

std::string SimAnglesSvg(const SimResult& result);

/* The opening of a picture of w x h pixels (whole numbers) on a white
   background, in a sans-serif font. */
std::string SimSvgOpen(double w, double h);
std::string SimSamplesSvg(const SimResult& result);

/* Writes both files into dir (which must exist); on failure returns false
   with *error. *written gets the paths, one per line. */
bool SimWriteSvgs(const SimResult& result, const std::string& dir,
                  std::string* written, std::string* error);

#endif /* QXMD_SIM_SVG_H */
