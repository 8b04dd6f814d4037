// Controls of the Catmull-Rom resampler (ResampleCatmullRom in image.h) for
// tests and benchmarks. The resampler picks AVX2 kernels when the processor
// has them and portable ones otherwise; both give identical bytes.
#ifndef PAPERTRIM_IMGPROC_RESAMPLE_H_
#define PAPERTRIM_IMGPROC_RESAMPLE_H_

namespace imgproc {

// Allows (the default) or forbids the vector kernels, process-wide. For
// tests that compare the two paths; not for use while other threads
// resample.
void SetResampleSimdForTesting(bool enabled);

// True when resampling currently uses the vector kernels.
bool ResampleUsesSimd();

}  // namespace imgproc

#endif  // PAPERTRIM_IMGPROC_RESAMPLE_H_
