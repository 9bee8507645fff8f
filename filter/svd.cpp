#include "filter/svd.h"

// PLACEHOLDER
int thinSvd(Matrix<double>&, Matrix<double>&, Matrix<double>&, int, double) { return -1; }
void planeRotation(double, double, double& r, double& c, double& s) { r = 0; c = 1; s = 0; }
