// sparse-factor.cpp: a sparse LDL' factor of A = lambda L + diag(d) that
// lives across calls. Its fill-reducing ordering and symbolic analysis are
// done once, when it is made; every later set() is a numeric factorisation
// only, after which log det A is the sum of the logs of the pivots and
// solves with A cost two triangular sweeps. The smoothing-parameter search
// refactorises one such factor at every candidate lambda and every Newton
// step, and the standard errors solve with it.

#include "sparse.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>

namespace sparse_engine {
namespace {

struct Factor {
  SpMat L;                               // the penalty, symmetric, kept in place
  std::unique_ptr<PenalisedSystem> sys;  // refers to L
  bool factorised = false;
};

SEXP factor_tag() { return Rf_install("lomvara_sparse_factor"); }

void finalise(SEXP ptr) {
  delete static_cast<Factor*>(R_ExternalPtrAddr(ptr));
  R_ClearExternalPtr(ptr);
}

Factor& factor_of(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != factor_tag())
    fail("`factor` must be a factor made by sparse_factor_new()");
  Factor* f = static_cast<Factor*>(R_ExternalPtrAddr(ptr));
  if (f == nullptr) fail("`factor` no longer exists (it does not survive saving and loading)");
  return *f;
}

}  // namespace
}  // namespace sparse_engine

using namespace sparse_engine;

SEXP sparse_factor_new(SEXP L) {
  std::unique_ptr<Factor> f(new Factor);
  read_penalty(L, f->L);
  Controls c;
  c.solver = SolverKind::cholesky;
  f->sys.reset(new PenalisedSystem(f->L, c));
  SEXP ptr = PROTECT(R_MakeExternalPtr(f.get(), factor_tag(), R_NilValue));
  f.release();
  R_RegisterCFinalizerEx(ptr, finalise, TRUE);
  UNPROTECT(1);
  return ptr;
}

SEXP sparse_factor_set(SEXP factor, SEXP lambda, SEXP d) {
  Factor& f = factor_of(factor);
  if (!Rf_isReal(lambda) || Rf_xlength(lambda) != 1 || !std::isfinite(REAL(lambda)[0]) ||
      !(REAL(lambda)[0] >= 0))
    fail("`lambda` must be one finite, non-negative number");
  const int m = static_cast<int>(f.L.rows());
  const Vec dv = read_vector(d, m, "d");
  for (int i = 0; i < m; ++i)
    if (!std::isfinite(dv[i]) || !(dv[i] >= 0)) fail("`d` must be finite and non-negative");
  f.factorised = false;
  try {
    f.sys->set(REAL(lambda)[0], dv);
  } catch (const FitFailure& e) {
    fail(e.what());
  }
  f.factorised = true;
  return Rf_ScalarReal(f.sys->log_determinant());
}

SEXP sparse_factor_dlogdet(SEXP factor, SEXP dlambda, SEXP dd) {
  Factor& f = factor_of(factor);
  if (!f.factorised) fail("`factor` holds no factorisation: set it first");
  if (!Rf_isReal(dlambda) || Rf_xlength(dlambda) != 1 || !std::isfinite(REAL(dlambda)[0]))
    fail("`dlambda` must be one finite number");
  const int m = static_cast<int>(f.L.rows());
  const Vec dv = read_vector(dd, m, "dd");
  if (!dv.allFinite()) fail("`dd` must be finite");
  return Rf_ScalarReal(f.sys->log_determinant_derivative(REAL(dlambda)[0], dv));
}

SEXP sparse_factor_solve(SEXP factor, SEXP B) {
  Factor& f = factor_of(factor);
  if (!f.factorised) fail("`factor` holds no factorisation: set it first");
  const int m = static_cast<int>(f.L.rows());
  if (!Rf_isReal(B) || !Rf_isMatrix(B) || Rf_nrows(B) != m) {
    std::ostringstream msg;
    msg << "`B` must be a double matrix with " << m << " rows";
    fail(msg.str());
  }
  const int k = Rf_ncols(B);
  const double* b = REAL(B);
  for (R_xlen_t i = 0; i < Rf_xlength(B); ++i)
    if (!std::isfinite(b[i])) fail("`B` must be finite");
  // the columns solved a block at a time (each the same as solved alone),
  // which reads the factor once per few columns; the blocks' copies stay
  // small whatever k
  constexpr int kBlock = 64;
  Rcpp::NumericMatrix out(m, k);
  Mat Bj, X;
  for (int j0 = 0; j0 < k; j0 += kBlock) {
    const int w = std::min(kBlock, k - j0);
    Bj = Eigen::Map<const Mat>(b + static_cast<R_xlen_t>(j0) * m, m, w);
    try {
      f.sys->solve_block(Bj, X);
    } catch (const FitFailure& e) {
      fail(e.what());
    }
    std::copy(X.data(), X.data() + X.size(), out.begin() + static_cast<R_xlen_t>(j0) * m);
  }
  return out;
}
