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
  c.inexact_newton = control_flag(control, "inexact_newton");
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
  c.df_factor_max = control_count(control, "df_factor_max", 0);
  c.df_exact_max = control_count(control, "df_exact_max", 0);
  c.df_probes = control_count(control, "df_probes", 1);
  c.df_rse = control_real(control, "df_rse");
  if (!(c.df_rse >= 0) || !std::isfinite(c.df_rse)) fail("control `df_rse` must be finite and >= 0");
  const double seed = control_real(control, "df_seed");
  if (!(seed >= 0) || seed > 4294967295.0) fail("control `df_seed` must be in [0, 2^32)");
  c.df_seed = static_cast<unsigned>(seed);
  c.ties = read_ties(required(control, "ties"), "control `ties`");
  c.threads = control_count(control, "threads", 1);
  c.analysis = unwrap_analysis(list_element(control, "analysis"));
  return c;
}

SEXP analysis_result(SEXP control, const Controls& c,
                     const std::shared_ptr<const SolverAnalysis>& used) {
  if (used && used == c.analysis) return list_element(control, "analysis");
  return wrap_analysis(used);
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
  return Eigen::Map<const Vec>(REAL_RO(x), n);
}

Mat read_matrix(SEXP x, const char* name, int k) {
  if (!Rf_isReal(x) || !Rf_isMatrix(x)) fail(std::string("`") + name + "` must be a double matrix");
  const int r = Rf_nrows(x), c = Rf_ncols(x);
  if (k >= 0 && c != k) {
    std::ostringstream msg;
    msg << "`" << name << "` must have " << k << " columns, not " << c;
    fail(msg.str());
  }
  return MapMat(REAL_RO(x), r, c);
}

namespace {
// The number of nodes of a penalty whose slots have been checked: its Dim,
// which must be square and not empty.
int penalty_size(SEXP L) {
  SEXP dim = R_do_slot(L, Rf_install("Dim"));
  const int n = INTEGER_RO(dim)[0];
  if (INTEGER_RO(dim)[1] != n) {
    std::ostringstream msg;
    msg << "the penalty must be square, not " << n << " x " << INTEGER_RO(dim)[1];
    fail(msg.str());
  }
  if (n < 1) fail("the penalty must have at least one node");
  return n;
}
}  // namespace

// The full symmetric matrix of a dsCMatrix, with an explicit diagonal
// entry in every column. Column c of the result holds the entries above the
// diagonal, the diagonal, then those below, each part in row order: with
// the stored columns visited in order, both the stored entries and the
// mirror images arrive in that order.
SpMat read_symmetric_penalty(SEXP L) {
  check_dgc_slots(L, "the penalty must be a valid dsCMatrix");
  SEXP uplo = R_do_slot(L, Rf_install("uplo"));
  if (!Rf_isString(uplo) || Rf_xlength(uplo) != 1 || STRING_ELT(uplo, 0) == NA_STRING)
    fail("the penalty must be a valid dsCMatrix");
  const std::string tri = CHAR(STRING_ELT(uplo, 0));
  if (tri != "U" && tri != "L") fail("the penalty must be a valid dsCMatrix");
  const bool upper = tri == "U";
  const int n = penalty_size(L);
  const int* p = INTEGER_RO(R_do_slot(L, Rf_install("p")));
  const int* i = INTEGER_RO(R_do_slot(L, Rf_install("i")));
  const double* x = REAL_RO(R_do_slot(L, Rf_install("x")));
  // Both passes visit each stored entry's row as a column, anywhere in
  // memory on a network numbered without locality: they fetch its counter
  // some entries ahead (and, filling, the place it points to half as far).
  constexpr int kAhead = kPrefetchAhead;
  const int last = p[n] - 1;
  std::vector<long long> count(n, 1);  // the diagonal of every column
  for (int j = 0; j < n; ++j) {
    for (int k = p[j]; k < p[j + 1]; ++k) {
      prefetch(&count[i[std::min(k + kAhead, last)]]);
      const int r = i[k];
      if (upper ? r > j : r < j) fail("the penalty must be a valid dsCMatrix");
      if (!std::isfinite(x[k])) fail("the penalty has entries that are not finite");
      if (r != j) {
        ++count[j];
        ++count[r];
      }
    }
  }
  std::vector<int> start(static_cast<size_t>(n) + 1, 0);
  long long total = 0;
  for (int j = 0; j < n; ++j) {
    total += count[j];
    if (total > std::numeric_limits<int>::max())
      fail("the penalty has more entries than a sparse matrix can index (2^31 - 1)");
    start[j + 1] = static_cast<int>(total);
  }
  std::vector<long long>().swap(count);
  SpMat out(n, n);
  out.resizeNonZeros(static_cast<Eigen::Index>(total));
  int* op = out.outerIndexPtr();
  int* oi = out.innerIndexPtr();
  double* ox = out.valuePtr();
  std::copy(start.begin(), start.end(), op);
  std::vector<int> pos(start.begin(), start.end() - 1);
  auto put = [&](int col, int row, double v) {
    oi[pos[col]] = row;
    ox[pos[col]++] = v;
  };
  for (int j = 0; j < n; ++j) {
    // upper: column j's stored part holds rows <= j (the diagonal last);
    // lower: rows >= j (the diagonal first), after the mirror images of
    // earlier columns
    bool diagonal = false;
    if (!upper) {
      const bool first_is_diagonal = p[j + 1] > p[j] && i[p[j]] == j;
      if (!first_is_diagonal) put(j, j, 0.0);
    }
    for (int k = p[j]; k < p[j + 1]; ++k) {
      prefetch(&pos[i[std::min(k + kAhead, last)]]);
      const int ahead = pos[i[std::min(k + kAhead / 2, last)]];
      prefetch(&oi[ahead]);
      prefetch(&ox[ahead]);
      const int r = i[k];
      put(j, r, x[k]);
      if (r == j) diagonal = true;
      else put(r, j, x[k]);
    }
    if (upper && !diagonal) put(j, j, 0.0);
  }
  out.makeCompressed();
  return out;
}

// The penalty: a square dgCMatrix, checked for symmetry. The result holds the
// symmetric part (L + L') / 2 with an explicit diagonal entry in every column,
// so that the system matrix lambda L + diag(d) keeps one sparsity pattern
// whatever d.
//
// A dsCMatrix (one triangle stored, as the interface's Laplacians are) is
// symmetric by construction: the full matrix is written from its triangle
// straight away, without a general copy in R or a transposed one here.
namespace {

SpMat symmetrised_penalty(SEXP L) {
  if (Rf_inherits(L, "dsCMatrix")) return read_symmetric_penalty(L);
  check_dgc(L);
  const int n = penalty_size(L);
  SEXP p = R_do_slot(L, Rf_install("p")), i = R_do_slot(L, Rf_install("i")),
       x = R_do_slot(L, Rf_install("x"));
  const int nnz = INTEGER_RO(p)[n];
  Eigen::Map<const SpMat> Lm(n, n, nnz, INTEGER_RO(p), INTEGER_RO(i), REAL_RO(x));
  double scale = 0.0;
  for (int k = 0; k < nnz; ++k) scale = std::max(scale, std::abs(REAL_RO(x)[k]));
  if (!std::isfinite(scale)) fail("the penalty has entries that are not finite");
  // Usual case: a symmetric pattern holding the diagonal, rows in order
  // within each column. Visiting the columns in order meets the mirror
  // images of each column's entries in its row order, so a cursor per
  // column finds every entry's mirror (one pass, no transposed copy); the
  // symmetric part is the average of the two.
  SpMat out(n, n);
  out.resizeNonZeros(nnz);
  const int* pp = Lm.outerIndexPtr();
  const int* ii = Lm.innerIndexPtr();
  const double* xx = Lm.valuePtr();
  std::copy(pp, pp + n + 1, out.outerIndexPtr());
  std::copy(ii, ii + nnz, out.innerIndexPtr());
  double* ox = out.valuePtr();
  std::vector<int> cursor(pp, pp + n);
  bool usual = true;
  int diagonals = 0;
  double gap = 0.0;
  for (int j = 0; j < n && usual; ++j)
    for (int k = pp[j]; k < pp[j + 1]; ++k) {
      const int r = ii[k];
      const int q = cursor[r]++;
      if (q >= pp[r + 1] || ii[q] != j) {
        usual = false;
        break;
      }
      diagonals += r == j;
      gap = std::max(gap, std::abs(xx[k] - xx[q]));
      ox[k] = 0.5 * (xx[k] + xx[q]);
    }
  if (!usual || diagonals < n) {
    const SpMat Lt = Lm.transpose();
    const SpMat asym = SpMat(Lm) - Lt;
    gap = 0.0;
    for (int k = 0; k < asym.nonZeros(); ++k) gap = std::max(gap, std::abs(asym.valuePtr()[k]));
    SpMat I(n, n);
    I.setIdentity();
    // 0 * I adds the diagonal to the pattern without changing any value.
    out = 0.5 * (SpMat(Lm) + Lt) + 0.0 * I;
    out.makeCompressed();
  }
  if (gap > 1e-10 * scale) not_symmetric();
  return out;
}

}  // namespace

// (Eigen's sparse matrices are copied on assignment, even from a temporary:
// the result is swapped in.)
void read_penalty(SEXP L, SpMat& into) {
  SpMat read = symmetrised_penalty(L);
  into.swap(read);
}

Data read_data(SEXP family, SEXP X, SEXP L, SEXP y, SEXP weights, SEXP offset, SEXP node,
               SEXP ridge) {
  Data d;
  d.family = read_family(family);
  if (!Rf_isReal(X) || !Rf_isMatrix(X)) fail("`X` must be a double matrix");
  d.nobs = Rf_nrows(X);
  d.p = Rf_ncols(X);
  d.x = REAL_RO(X);
  check_finite(d.x, static_cast<R_xlen_t>(d.nobs) * d.p, "X");
  read_penalty(L, d.L);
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
    const int j = INTEGER_RO(node)[i];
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
  std::vector<double> out(REAL_RO(lambda), REAL_RO(lambda) + K);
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
  const int nr = INTEGER_RO(dim)[0], nc = INTEGER_RO(dim)[1];
  if (nr < 0 || nc < 0 || Rf_xlength(p) != static_cast<R_xlen_t>(nc) + 1 || INTEGER_RO(p)[0] != 0)
    throw std::invalid_argument(bad);
  const int* pp = INTEGER_RO(p);
  const int* ii = INTEGER_RO(i);
  for (int j = 0; j < nc; ++j)
    if (pp[j + 1] < pp[j]) throw std::invalid_argument(bad);
  if (pp[nc] > Rf_xlength(i) || pp[nc] > Rf_xlength(x)) throw std::invalid_argument(bad);
  for (int j = 0; j < nc; ++j)
    for (int k = pp[j]; k < pp[j + 1]; ++k)
      if (ii[k] < 0 || ii[k] >= nr || (k > pp[j] && ii[k] <= ii[k - 1])) throw std::invalid_argument(bad);
}

// ---------------------------------------------------------------------------
// Network checks on the slots of a sparse matrix, in one pass and without a
// transposed copy: what the interface needs of a Laplacian given as a
// dgCMatrix, and the connected components of a network.

// The upper triangle (with the degrees on the diagonal) of the Laplacian
// that a square dgCMatrix M is, or NULL when M is not plainly one: entries
// not all finite, no negative entry off the diagonal, a positive one, row
// sums beyond 1e-8 max(1, max |M_ij|), or off-diagonal entries that differ
// from their mirror images by more than 1e-10 of the largest (explicit zeros
// do not count). The interface then reads M by its general rules (which say
// what is wrong). Edge weights are the mean of M_ij and M_ji, negated; the
// diagonal is the sum of a node's weights, present where it is not 0.
//
// The entries below the diagonal are first written out by row (each row's
// entries in column order, as a counting sort over the rows gives them), so
// that column j's entries above the diagonal and row j's below it are two
// sorted lists merged side by side: on a network numbered without locality
// the passes then write to scattered places instead of waiting on
// scattered reads. A node's row sum and degree are summed in the order of
// the columns, as one pass over M by columns would.
SEXP laplacian_upper(SEXP M) {
  check_dgc_slots(M, "the network must be a valid dgCMatrix");
  SEXP dim = R_do_slot(M, Rf_install("Dim"));
  const int n = INTEGER_RO(dim)[0];
  if (INTEGER_RO(dim)[1] != n) return R_NilValue;
  const int* p = INTEGER_RO(R_do_slot(M, Rf_install("p")));
  const int* i = INTEGER_RO(R_do_slot(M, Rf_install("i")));
  const double* x = REAL_RO(R_do_slot(M, Rf_install("x")));
  const int nnz = p[n];
  constexpr int kAhead = sparse_engine::kPrefetchAhead;
  const int last = nnz - 1;
  // entry signs and sizes; the number of entries below the diagonal in
  // each row (row r's count at by_row_p[r + 1])
  double largest = 0.0, largest_off = 0.0;
  bool negative = false;
  std::vector<int> by_row_p(static_cast<size_t>(n) + 1, 0);
  for (int j = 0; j < n; ++j) {
    for (int k = p[j]; k < p[j + 1]; ++k) {
      if (!std::isfinite(x[k])) return R_NilValue;
      largest = std::max(largest, std::abs(x[k]));
      if (i[k] == j) continue;
      if (x[k] > 0) return R_NilValue;
      if (x[k] < 0) negative = true;
      largest_off = std::max(largest_off, -x[k]);
      if (i[k] > j) {
        sparse_engine::prefetch(&by_row_p[i[std::min(k + kAhead, last)]]);
        ++by_row_p[i[k] + 1];
      }
    }
  }
  if (!negative) return R_NilValue;
  for (int r = 0; r < n; ++r) by_row_p[r + 1] += by_row_p[r];
  // the entries below the diagonal by row: column index and value
  const size_t nbelow = static_cast<size_t>(by_row_p[n]);
  std::vector<int> by_row_c(nbelow);
  std::vector<double> by_row_x(nbelow);
  {
    std::vector<int> next(by_row_p.begin(), by_row_p.end() - 1);
    for (int j = 0; j < n; ++j) {
      int k = p[j];
      while (k < p[j + 1] && i[k] <= j) ++k;
      for (; k < p[j + 1]; ++k) {
        sparse_engine::prefetch(&next[i[std::min(k + kAhead, last)]]);
        const int q = next[i[k]]++;
        by_row_c[q] = j;
        by_row_x[q] = x[k];
      }
    }
  }
  // per node: the row sum of M and the degree, side by side (the merge
  // below adds to both at a scattered node)
  struct Sums {
    double row = 0.0, degree = 0.0;
  };
  std::vector<Sums> sum(n);
  const double sym_tol = 1e-10 * largest_off;
  std::vector<int> out_p(static_cast<size_t>(n) + 1, 0);
  std::vector<int> out_i;
  std::vector<double> out_x;
  out_i.reserve(static_cast<size_t>(nnz / 2 + n));
  out_x.reserve(static_cast<size_t>(nnz / 2 + n));
  for (int j = 0; j < n; ++j) {
    // row j's sum: its entries left of the diagonal, in column order, and
    // the diagonal; the entries right of it come from later columns
    double row_j = 0.0;
    for (int q = by_row_p[j]; q < by_row_p[j + 1]; ++q) row_j += by_row_x[q];
    int k = p[j];
    const int end = p[j + 1];
    int q = by_row_p[j];
    const int q_end = by_row_p[j + 1];
    for (; k < end && i[k] < j; ++k) {
      sparse_engine::prefetch(&sum[i[std::min(k + kAhead, last)]]);
      const int r = i[k];
      sum[r].row += x[k];
      // row j's entries left of the diagonal without a mirror above it
      for (; q < q_end && by_row_c[q] < r; ++q)
        if (by_row_x[q] != 0.0) return R_NilValue;
      double mirror = 0.0;
      if (q < q_end && by_row_c[q] == r) mirror = by_row_x[q++];
      if (std::abs(x[k] - mirror) > sym_tol) return R_NilValue;
      if (x[k] == 0.0 && mirror == 0.0) continue;
      const double weight = -0.5 * (x[k] + mirror);
      if (weight == 0.0) continue;
      out_i.push_back(r);
      out_x.push_back(-weight);
      sum[r].degree += weight;
      sum[j].degree += weight;
    }
    for (; q < q_end; ++q)
      if (by_row_x[q] != 0.0) return R_NilValue;
    if (k < end && i[k] == j) row_j += x[k];
    sum[j].row = row_j;
    // the diagonal comes after the entries above it; it is the only entry
    // whose value is not known yet, so it is written below
    out_i.push_back(j);
    out_x.push_back(0.0);
    out_p[j + 1] = static_cast<int>(out_i.size());
  }
  const double row_tol = 1e-8 * std::max(1.0, largest);
  for (int r = 0; r < n; ++r)
    if (std::abs(sum[r].row) > row_tol) return R_NilValue;
  // the diagonal: the degree where it is not 0, dropped elsewhere
  int at = 0, from = 0;
  for (int j = 0; j < n; ++j) {
    const int to = out_p[j + 1];
    for (int k = from; k < to - 1; ++k) {
      out_i[at] = out_i[k];
      out_x[at++] = out_x[k];
    }
    if (sum[j].degree != 0.0) {
      out_i[at] = j;
      out_x[at++] = sum[j].degree;
    }
    from = to;
    out_p[j + 1] = at;
  }
  Rcpp::IntegerVector ri(out_i.begin(), out_i.begin() + at);
  std::vector<int>().swap(out_i);
  Rcpp::NumericVector rx(out_x.begin(), out_x.begin() + at);
  return Rcpp::List::create(Rcpp::Named("i") = ri, Rcpp::Named("p") = Rcpp::IntegerVector(out_p.begin(), out_p.end()),
                            Rcpp::Named("x") = rx);
}

// Connected component of every node of the network whose links are the
// non-zero off-diagonal entries of the n x n sparse matrix with column
// pointers p and row indices i (either triangle or both): labels 1, 2, ...
// in the order of each component's first node.
SEXP network_components(SEXP M) {
  check_dgc_slots(M, "the network must be a valid sparse matrix");
  SEXP dim = R_do_slot(M, Rf_install("Dim"));
  const int n = INTEGER_RO(dim)[0];
  if (INTEGER_RO(dim)[1] != n) sparse_engine::fail("the network must be square");
  const int* p = INTEGER_RO(R_do_slot(M, Rf_install("p")));
  const int* i = INTEGER_RO(R_do_slot(M, Rf_install("i")));
  const double* x = REAL_RO(R_do_slot(M, Rf_install("x")));
  // (check_dgc_slots() has checked the row indices)
  // union-find whose roots are the smallest node of their tree
  std::vector<int> parent(n);
  for (int v = 0; v < n; ++v) parent[v] = v;
  auto find = [&parent](int v) {
    while (parent[v] != v) {
      parent[v] = parent[parent[v]];
      v = parent[v];
    }
    return v;
  };
  for (int j = 0; j < n; ++j) {
    if ((j & 0xFFFFF) == 0) Rcpp::checkUserInterrupt();
    for (int k = p[j]; k < p[j + 1]; ++k) {
      if (i[k] == j || x[k] == 0.0) continue;
      const int a = find(i[k]), b = find(j);
      if (a < b) parent[b] = a;
      else if (b < a) parent[a] = b;
    }
  }
  Rcpp::IntegerVector label(n);
  int count = 0;
  for (int v = 0; v < n; ++v) {
    const int r = find(v);
    label[v] = r == v ? ++count : label[r];
  }
  return label;
}
