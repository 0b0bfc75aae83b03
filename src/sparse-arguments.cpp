// sparse-arguments.cpp: everything the sparse engine reads from R objects,
// checked before any fitting starts: the control list, the data vectors and
// matrices, the node map and the penalty (a dgCMatrix whose slots are
// validated and which is symmetrised).

#include "sparse.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace sparse_engine {

void fail(const std::string& msg) { throw std::invalid_argument(msg); }

namespace {

SEXP list_element(SEXP list, const char* name) {
  if (TYPEOF(list) != VECSXP) fail("`control` must be a list");
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i)
    if (STRING_ELT(names, i) != NA_STRING && std::string(CHAR(STRING_ELT(names, i))) == name)
      return VECTOR_ELT(list, i);
  return R_NilValue;
}

SEXP required(SEXP control, const char* name) {
  SEXP x = list_element(control, name);
  if (Rf_isNull(x)) fail(std::string("control `") + name + "` is missing");
  return x;
}

bool is_number(SEXP x) {
  return (Rf_isReal(x) || Rf_isInteger(x) || Rf_isLogical(x)) && !Rf_isFactor(x) &&
         Rf_xlength(x) == 1;
}

double control_real(SEXP control, const char* name) {
  SEXP x = required(control, name);
  if (!is_number(x)) fail(std::string("control `") + name + "` must be one number");
  const double v = Rf_asReal(x);
  if (std::isnan(v)) fail(std::string("control `") + name + "` must not be NA");
  return v;
}

bool control_flag(SEXP control, const char* name) {
  SEXP x = required(control, name);
  if (!Rf_isLogical(x) || Rf_xlength(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
    fail(std::string("control `") + name + "` must be TRUE or FALSE");
  return LOGICAL(x)[0] != 0;
}

// A count of at least `lowest` that fits an int.
int control_count(SEXP control, const char* name, double lowest) {
  const double v = control_real(control, name);
  if (!(v >= lowest) || v > std::numeric_limits<int>::max()) {
    std::ostringstream msg;
    msg << "control `" << name << "` must be at least " << lowest << ", not " << v;
    fail(msg.str());
  }
  return static_cast<int>(v);
}

[[noreturn]] void not_symmetric() {
  fail("the penalty matrix is not symmetric; the sparse engine needs a symmetric penalty "
       "(use the dense engine for an asymmetric one)");
}

// The penalty's slots, checked (check_dgc_slots below).
void check_dgc(SEXP L) { check_dgc_slots(L, "the penalty must be a valid dgCMatrix"); }

std::string read_family(SEXP family) {
  if (!Rf_isString(family) || Rf_xlength(family) != 1 || STRING_ELT(family, 0) == NA_STRING)
    fail("`family` must be one string");
  return CHAR(STRING_ELT(family, 0));
}

void check_finite(const double* v, R_xlen_t n, const char* name) {
  for (R_xlen_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) fail(std::string("`") + name + "` must be finite");
}

}  // namespace

Controls read_controls(SEXP control) {
  if (TYPEOF(control) != VECSXP) fail("`control` must be a list");
  Controls c;
  c.tol = control_real(control, "tol");
  c.max_iter = control_count(control, "max_iter", 1);
  c.verbose = control_flag(control, "verbose");
  SEXP s = required(control, "solver");
  if (!Rf_isString(s) || Rf_xlength(s) != 1 || STRING_ELT(s, 0) == NA_STRING)
    fail("control `solver` must be one string");
  const std::string solver = CHAR(STRING_ELT(s, 0));
  if (solver == "auto") c.solver = SolverKind::automatic;
  else if (solver == "cholesky") c.solver = SolverKind::cholesky;
  else if (solver == "cg") c.solver = SolverKind::cg;
  else fail("control `solver` must be \"auto\", \"cholesky\" or \"cg\", not \"" + solver + "\"");
  c.cg_tol = control_real(control, "cg_tol");
  if (!(c.cg_tol > 0) || !std::isfinite(c.cg_tol)) fail("control `cg_tol` must be positive");
  c.cg_max_iter = control_count(control, "cg_max_iter", 1);
  SEXP pre = required(control, "preconditioner");
  if (!Rf_isString(pre) || Rf_xlength(pre) != 1 || STRING_ELT(pre, 0) == NA_STRING)
    fail("control `preconditioner` must be one string");
  const std::string precond = CHAR(STRING_ELT(pre, 0));
  if (precond == "auto") c.preconditioner = Preconditioner::automatic;
  else if (precond == "multigrid") c.preconditioner = Preconditioner::multigrid;
  else if (precond == "jacobi") c.preconditioner = Preconditioner::jacobi;
  else
    fail("control `preconditioner` must be \"auto\", \"multigrid\" or \"jacobi\", not \"" +
         precond + "\"");
  c.max_factor_nnz = control_real(control, "max_factor_nnz");
  c.max_factor_flops = control_real(control, "max_factor_flops");
  c.df = control_flag(control, "df");
  c.df_exact_max = control_count(control, "df_exact_max", 0);
  c.df_probes = control_count(control, "df_probes", 1);
  const double seed = control_real(control, "df_seed");
  if (!(seed >= 0) || seed > 4294967295.0) fail("control `df_seed` must be in [0, 2^32)");
  c.df_seed = static_cast<unsigned>(seed);
  c.ties = read_ties(required(control, "ties"), "control `ties`");
  return c;
}

Ties read_ties(SEXP x, const char* name) {
  if (!Rf_isString(x) || Rf_xlength(x) != 1 || STRING_ELT(x, 0) == NA_STRING)
    fail(std::string(name) + " must be \"breslow\" or \"efron\"");
  const std::string t = CHAR(STRING_ELT(x, 0));
  if (t == "breslow") return Ties::breslow;
  if (t == "efron") return Ties::efron;
  fail(std::string(name) + " must be \"breslow\" or \"efron\", not \"" + t + "\"");
}

void read_limits(SEXP max_factor_nnz, SEXP max_factor_flops, Controls& c) {
  // Both are checked before either is read: Rf_asReal() signals an R error
  // on a raw vector, which would unwind past the destructors of the caller.
  for (SEXP x : {max_factor_nnz, max_factor_flops})
    if (!is_number(x))
      fail("`max_factor_nnz` and `max_factor_flops` must be one number each");
  c.solver = SolverKind::automatic;
  c.max_factor_nnz = Rf_asReal(max_factor_nnz);
  c.max_factor_flops = Rf_asReal(max_factor_flops);
}

Vec read_vector(SEXP x, R_xlen_t n, const char* name) {
  if (!Rf_isReal(x) || Rf_isMatrix(x) || Rf_xlength(x) != n) {
    std::ostringstream msg;
    msg << "`" << name << "` must be a double vector of length " << n;
    fail(msg.str());
  }
  return Eigen::Map<const Vec>(REAL(x), n);
}

Mat read_matrix(SEXP x, const char* name, int k) {
  if (!Rf_isReal(x) || !Rf_isMatrix(x)) fail(std::string("`") + name + "` must be a double matrix");
  const int r = Rf_nrows(x), c = Rf_ncols(x);
  if (k >= 0 && c != k) {
    std::ostringstream msg;
    msg << "`" << name << "` must have " << k << " columns, not " << c;
    fail(msg.str());
  }
  return MapMat(REAL(x), r, c);
}

// The penalty: a square dgCMatrix, checked for symmetry. The result holds the
// symmetric part (L + L') / 2 with an explicit diagonal entry in every column,
// so that the system matrix lambda L + diag(d) keeps one sparsity pattern
// whatever d.
SpMat read_penalty(SEXP L) {
  check_dgc(L);
  SEXP dim = R_do_slot(L, Rf_install("Dim"));
  const int n = INTEGER(dim)[0];
  if (INTEGER(dim)[1] != n) {
    std::ostringstream msg;
    msg << "the penalty must be square, not " << n << " x " << INTEGER(dim)[1];
    fail(msg.str());
  }
  if (n < 1) fail("the penalty must have at least one node");
  SEXP p = R_do_slot(L, Rf_install("p")), i = R_do_slot(L, Rf_install("i")),
       x = R_do_slot(L, Rf_install("x"));
  const int nnz = INTEGER(p)[n];
  Eigen::Map<const SpMat> Lm(n, n, nnz, INTEGER(p), INTEGER(i), REAL(x));
  double scale = 0.0;
  for (int k = 0; k < nnz; ++k) scale = std::max(scale, std::abs(REAL(x)[k]));
  if (!std::isfinite(scale)) fail("the penalty has entries that are not finite");
  const SpMat Lt = Lm.transpose();
  bool has_diagonal = true;
  for (int j = 0; j < n && has_diagonal; ++j) {
    bool found = false;
    for (int k = Lm.outerIndexPtr()[j]; k < Lm.outerIndexPtr()[j + 1]; ++k)
      if (Lm.innerIndexPtr()[k] == j) found = true;
    has_diagonal = found;
  }
  // Usual case: L and L' share one pattern that holds the diagonal; the
  // symmetric part is then an average of two value arrays.
  if (has_diagonal && std::equal(Lm.outerIndexPtr(), Lm.outerIndexPtr() + n + 1, Lt.outerIndexPtr()) &&
      std::equal(Lm.innerIndexPtr(), Lm.innerIndexPtr() + nnz, Lt.innerIndexPtr())) {
    SpMat out(Lm);
    double gap = 0.0;
    for (int k = 0; k < nnz; ++k) {
      gap = std::max(gap, std::abs(out.valuePtr()[k] - Lt.valuePtr()[k]));
      out.valuePtr()[k] = 0.5 * (out.valuePtr()[k] + Lt.valuePtr()[k]);
    }
    if (gap > 1e-10 * scale) not_symmetric();
    return out;
  }
  const SpMat asym = SpMat(Lm) - Lt;
  double gap = 0.0;
  for (int k = 0; k < asym.nonZeros(); ++k) gap = std::max(gap, std::abs(asym.valuePtr()[k]));
  if (gap > 1e-10 * scale) not_symmetric();
  SpMat I(n, n);
  I.setIdentity();
  // 0 * I adds the diagonal to the pattern without changing any value.
  SpMat out = 0.5 * (SpMat(Lm) + Lt) + 0.0 * I;
  out.makeCompressed();
  return out;
}

Data read_data(SEXP family, SEXP X, SEXP L, SEXP y, SEXP weights, SEXP offset, SEXP node,
               SEXP ridge) {
  Data d;
  d.family = read_family(family);
  if (!Rf_isReal(X) || !Rf_isMatrix(X)) fail("`X` must be a double matrix");
  d.nobs = Rf_nrows(X);
  d.p = Rf_ncols(X);
  d.x = REAL(X);
  check_finite(d.x, static_cast<R_xlen_t>(d.nobs) * d.p, "X");
  d.L = read_penalty(L);
  d.m = static_cast<int>(d.L.rows());
  d.y = read_matrix(y, "y", -1);
  if (d.y.rows() != d.nobs) {
    std::ostringstream msg;
    msg << "`y` must have one row per observation (" << d.nobs << "), not " << d.y.rows();
    fail(msg.str());
  }
  d.weights = read_vector(weights, d.nobs, "weights");
  for (int i = 0; i < d.nobs; ++i)
    if (!(d.weights[i] >= 0) || !std::isfinite(d.weights[i]))
      fail("`weights` must be finite and non-negative");
  d.offset = read_vector(offset, d.nobs, "offset");
  check_finite(d.offset.data(), d.nobs, "offset");
  if (TYPEOF(node) != INTSXP || Rf_isFactor(node) || Rf_xlength(node) != d.nobs) {
    std::ostringstream msg;
    msg << "`node` must be an integer vector of length " << d.nobs;
    fail(msg.str());
  }
  d.node.resize(d.nobs);
  for (int i = 0; i < d.nobs; ++i) {
    const int j = INTEGER(node)[i];
    if (j == NA_INTEGER || j < 1 || j > d.m) {
      std::ostringstream msg;
      msg << "`node` must hold node numbers from 1 to " << d.m;
      fail(msg.str());
    }
    d.node[i] = j - 1;
  }
  d.ridge = read_vector(ridge, d.m, "ridge");
  for (int j = 0; j < d.m; ++j)
    if (!(d.ridge[j] >= 0) || !std::isfinite(d.ridge[j]))
      fail("`ridge` must be finite and non-negative");
  return d;
}

std::vector<double> read_lambda(SEXP lambda) {
  if (!Rf_isReal(lambda) || Rf_isMatrix(lambda) || Rf_xlength(lambda) < 1)
    fail("`lambda` must be a double vector");
  const R_xlen_t K = Rf_xlength(lambda);
  std::vector<double> out(REAL(lambda), REAL(lambda) + K);
  for (R_xlen_t k = 0; k < K; ++k) {
    if (!(out[k] >= 0) || !std::isfinite(out[k]))
      fail("`lambda` must be finite and non-negative: a negative penalty makes the system "
           "indefinite");
    if (k > 0 && out[k] > out[k - 1]) fail("`lambda` must be decreasing");
  }
  return out;
}

void read_start(SEXP theta_init, int m, int p, Vec& alpha, Vec& beta) {
  alpha = Vec::Zero(m);
  beta = Vec::Zero(p);
  if (Rf_isNull(theta_init)) return;
  const Vec t = read_vector(theta_init, static_cast<R_xlen_t>(m) + p, "theta_init");
  if (!t.allFinite()) fail("`theta_init` must be finite");
  alpha = t.head(m);
  beta = t.tail(p);
}

}  // namespace sparse_engine

// The slots of a dgCMatrix as its validity method requires them: Dim two
// non-negative integers; p of length ncol + 1, from 0 and non-decreasing,
// at most as long as i and x; each column's row indices in i increasing and
// in range. Slots assigned directly (attr<-, slot<- without check) can
// break any of these, and Eigen would read out of bounds. `bad` is the
// message of the failure.
void check_dgc_slots(SEXP L, const char* bad) {
  if (!Rf_isS4(L)) throw std::invalid_argument(bad);
  for (const char* name : {"Dim", "p", "i", "x"})
    if (!R_has_slot(L, Rf_install(name))) throw std::invalid_argument(bad);
  SEXP dim = R_do_slot(L, Rf_install("Dim")), p = R_do_slot(L, Rf_install("p")),
       i = R_do_slot(L, Rf_install("i")), x = R_do_slot(L, Rf_install("x"));
  if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 || TYPEOF(p) != INTSXP ||
      TYPEOF(i) != INTSXP || !Rf_isReal(x))
    throw std::invalid_argument(bad);
  const int nr = INTEGER(dim)[0], nc = INTEGER(dim)[1];
  if (nr < 0 || nc < 0 || Rf_xlength(p) != static_cast<R_xlen_t>(nc) + 1 || INTEGER(p)[0] != 0)
    throw std::invalid_argument(bad);
  const int* pp = INTEGER(p);
  const int* ii = INTEGER(i);
  for (int j = 0; j < nc; ++j)
    if (pp[j + 1] < pp[j]) throw std::invalid_argument(bad);
  if (pp[nc] > Rf_xlength(i) || pp[nc] > Rf_xlength(x)) throw std::invalid_argument(bad);
  for (int j = 0; j < nc; ++j)
    for (int k = pp[j]; k < pp[j + 1]; ++k)
      if (ii[k] < 0 || ii[k] >= nr || (k > pp[j] && ii[k] <= ii[k - 1])) throw std::invalid_argument(bad);
}
