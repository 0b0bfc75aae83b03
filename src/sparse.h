// sparse.h: internal declarations of the sparse engine, shared by its units
// (sparse-arguments.cpp, sparse-system.cpp, sparse-models.cpp,
// sparse-session.cpp) and by nothing else: lomvara.h never sees an Eigen
// type, and the entry points it declares take and return SEXP only.
//
// Data model: observation i (row i of X and y) belongs to node node[i], one
// of the m nodes of the penalty; a node carries any number of observations,
// or none. The linear predictor is eta_i = alpha[node_i] + x_i' beta +
// offset_i, and every observation has a case weight v_i >= 0.

#ifndef LOMVARA_SPARSE_H
#define LOMVARA_SPARSE_H

#include "lomvara.h"

// Eigen's explicitly vectorised kernels instantiate its templates on the
// compiler's SIMD types, and GCC reports the alignment attributes of those
// types as ignored at every instantiation (-Wignored-attributes). The engine's
// work is sparse (factorisation, sparse products, vector updates), where the
// packet code gains little, so Eigen is used with its scalar code paths; the
// dense kernels where vectors pay, those that factorise the fronts of the
// Cholesky factor and take the derivative of its log-determinant (the panel
// products, the triangular solve and the panels of the leading block), are
// the engine's own (sparse-supernodal.cpp).
#define EIGEN_DONT_VECTORIZE 1
// Eigen's run-time assertions stay off even in a build without NDEBUG: the
// engine checks its inputs itself, and a failed assertion would only abort
// the R process.
#ifndef EIGEN_NO_DEBUG
#define EIGEN_NO_DEBUG 1
#endif
#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sparse_engine {

using SpMat = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
using Vec = Eigen::VectorXd;
using Mat = Eigen::MatrixXd;
using MapMat = Eigen::Map<const Eigen::MatrixXd>;

// A hint to start loading the cache line at p: loops whose reads jump about
// memory (the entries of a network without locality) give it for the entry
// they will read some iterations later, so that the misses overlap. The
// hints are written in the loop itself: GCC (12, -O2) drops them when they
// sit in a function or lambda of their own, which then has no effect it must
// keep, even when that function is inlined.
inline void prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}
// How many entries ahead those loops fetch.
constexpr int kPrefetchAhead = 32;

// An argument the engine cannot take: raised before any fitting starts, and
// turned into an R error for the whole call.
[[noreturn]] void fail(const std::string& msg);

// A fit that failed at one lambda (a singular system, a conjugate gradient
// that did not converge, values that are no longer finite). The lambda path
// records it for that lambda and goes on.
class FitFailure : public std::runtime_error {
 public:
  explicit FitFailure(const std::string& msg) : std::runtime_error(msg) {}
};

enum class SolverKind { automatic, cholesky, cg };
enum class Preconditioner { automatic, multigrid, jacobi };
enum class Ties { breslow, efron };

struct SolverAnalysis;

// The control list, every field required (the R wrapper holds the defaults).
struct Controls {
  double tol = 0;
  int max_iter = 1;
  bool verbose = false;
  SolverKind solver = SolverKind::automatic;
  double cg_tol = 1e-10;      // relative residual at which a CG solve stops
  int cg_max_iter = 1;        // iterations allowed to one CG solve
  bool inexact_newton = false;  // looser CG solves of the Newton steps far from the fit
  Preconditioner preconditioner = Preconditioner::automatic;  // of the CG solves
  double max_factor_nnz = 0;  // "auto" factorises when the predicted factor is no larger
  double max_factor_flops = 0;  // ... and its factorisation needs no more work than this
  bool df = false;            // degrees of freedom per lambda
  int df_factor_max = 0;      // exact trace through the factor up to this many nodes
  int df_exact_max = 0;       // else exact from unit solves up to this many weighted nodes
  int df_probes = 1;          // else Hutchinson's estimate with at most this many probes,
  double df_rse = 0;          // fewer once its relative standard error is surely below this
  unsigned df_seed = 1;       // seed of the probes' signs
  Ties ties = Ties::breslow;  // Cox: how tied event times are treated
  int threads = 1;            // threads of the fit's loops (see parallel::ThreadScope)
  // an earlier call's analysis of the penalty, used where it serves this one
  // (the one optional entry: none when the list has no `analysis`)
  std::shared_ptr<const SolverAnalysis> analysis;
};

// A sparse matrix that moves by swapping: Eigen 3.4's SparseMatrix has no
// move constructor or assignment (a "moved" one is copied).
struct MovableSpMat : SpMat {
  MovableSpMat() = default;
  MovableSpMat(MovableSpMat&& o) noexcept { swap(o); }
  MovableSpMat& operator=(MovableSpMat&& o) noexcept {
    swap(o);
    return *this;
  }
};

// The fitting problem as read from R. X points into the R object of the call
// (alive for its duration), or into x_rows when the rows were reordered (so a
// Data is moved, never copied, once it owns them); the rest is copied.
struct Data {
  std::string family;
  const double* x = nullptr;  // nobs x p, column major (in R's memory, or in x_rows)
  Mat x_rows;                 // X with its rows reordered, when they are
  int nobs = 0, p = 0;
  Mat y;                      // nobs x k
  Vec weights, offset;        // nobs
  std::vector<int> node;      // nobs, 0-based
  int m = 0;                  // nodes of the penalty
  MovableSpMat L;             // m x m, symmetric part, explicit diagonal
  Vec ridge;                  // m, added to the system matrix as it is
  // the observations of node j: node_obs[node_start[j] .. node_start[j + 1]),
  // in increasing order (set by parallel::group_by_node once the order is final)
  std::vector<int> node_start, node_obs;
  MapMat X() const { return MapMat(x, nobs, p); }

  Data() = default;
  Data(Data&&) = default;
  Data& operator=(Data&&) = default;
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;
};

// ---------------------------------------------------------------------------
// sparse-arguments.cpp: the only code that reads R objects.
Controls read_controls(SEXP control);
// The R object of the analysis a fit used: the control's own `analysis` when
// it is that one (so that R sees the same object again), else a new pointer.
SEXP analysis_result(SEXP control, const Controls& c,
                     const std::shared_ptr<const SolverAnalysis>& used);
Data read_data(SEXP family, SEXP X, SEXP L, SEXP y, SEXP weights, SEXP offset, SEXP node,
               SEXP ridge);
std::vector<double> read_lambda(SEXP lambda);
// theta_init: NULL (zero) or a double vector of m + p (alpha then beta).
void read_start(SEXP theta_init, int m, int p, Vec& alpha, Vec& beta);
// A square dgCMatrix (or dsCMatrix), checked and symmetrised (see read_data),
// into `into`.
void read_penalty(SEXP L, SpMat& into);
// The two limits of sparse_analyse().
void read_limits(SEXP max_factor_nnz, SEXP max_factor_flops, Controls& c);
// A double vector of length n.
Vec read_vector(SEXP x, R_xlen_t n, const char* name);
// "breslow" or "efron".
Ties read_ties(SEXP x, const char* name);
// A double matrix with nobs rows (any number of columns when k < 0).
Mat read_matrix(SEXP x, const char* name, int k);

// ---------------------------------------------------------------------------
// sparse-system.cpp: A = lambda L + diag(d) and its solution.

// The symbolic facts of the pattern of lambda L + diag(d) (that of L plus the
// diagonal), and the solver that "auto" picks under the two limits.
struct Symbolic {
  Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> P;  // factor P A P'
  double factor_nnz = 0;    // non-zeros of the strict lower factor
  double factor_flops = 0;  // work of one numeric factorisation, sum of squared counts
  bool complete = false;    // false when the count stopped at its budget
  // With a complete count, in the order P (which is then a postorder of
  // the tree): the elimination tree (the parent of each column, -1 for a
  // root) and each column's count of factor entries below the diagonal.
  std::vector<int> parent, count;
};
struct SolverChoice {
  SolverKind solver = SolverKind::cg;
  Symbolic symbolic;
  bool sampled = false;     // a ball of the graph decided; counts scaled up
};
SolverChoice choose_solver(const SpMat& L, const Controls& c);

// A solver choice made on the whole graph, kept with the pattern of the
// penalty it was made for, so that later calls on the same network (the
// trial fits of a lambda grid, then its path) skip the ordering. It serves a
// penalty whose pattern is the same entry for entry, under the same controls
// of the choice; the choice is a function of these alone.
// Where the choice is the factorisation it also holds the factor's symbolic
// part, so that a later call factorises at once.
struct CholeskyStructure;
struct SolverAnalysis {
  std::vector<int> outer, inner;
  SolverKind solver = SolverKind::automatic;
  double max_factor_nnz = 0, max_factor_flops = 0;
  SolverChoice choice;
  std::shared_ptr<const CholeskyStructure> cholesky;  // none unless choice.solver is cholesky
  SolverAnalysis(const SpMat& L, const Controls& c, SolverChoice made);
  bool serves(const SpMat& L, const Controls& c) const;
};
// As an R external pointer (NULL for none), and back: the analysis held by
// `x`, or none when x is NULL or no longer holds one (after saving and
// loading); an error for anything else.
SEXP wrap_analysis(const std::shared_ptr<const SolverAnalysis>& a);
std::shared_ptr<const SolverAnalysis> unwrap_analysis(SEXP x);
const char* solver_name(SolverKind s);

// A solver of A x = b for one A at a time.
class LinearSolver {
 public:
  virtual ~LinearSolver() = default;
  // A = lambda L + diag(d); a FitFailure when it is found not positive definite.
  virtual void set(double lambda, const Vec& d) = 0;
  // x holds the starting guess of an iterative solver.
  virtual void solve(const Vec& b, Vec& x) = 0;
  // X = A^-1 B column by column, X holding the starting guesses; a direct
  // solver runs through its factor once for all columns.
  virtual void solve_block(const Mat& B, Mat& X);
  // The quadratic forms q_c = b_c' A^-1 b_c, X holding the starting guesses:
  // an iterative solver solves X = A^-1 B only as far as the forms need
  // (each column stops once its form grows in a step by at most the
  // tolerance of itself, or its residual meets the tolerance); a Cholesky
  // factor takes them from the forward half of a solve and leaves X as it
  // was. False, with nothing done, for a solver without a cheaper way than
  // solve_block().
  virtual bool solve_forms(const Mat&, Mat&, Vec&) { return false; }
  virtual void set_tolerance(double) {}
  // Iterations allowed to one solve of an iterative solver.
  virtual void set_max_iterations(int) {}
  virtual double factor_nnz() const = 0;
  // tr(A^-1 (dlambda L + diag(dd))) for the system set last, the derivative of
  // log det A along that change, where the solver factorises; false otherwise.
  virtual bool log_determinant_derivative(double, const Vec&, double&) { return false; }
  virtual long iterations() const { return 0; }
  // Whether an iterative solver has gone over to the multigrid preconditioner.
  virtual bool multigrid() const { return false; }
  // log det A of the latest set(), from a direct solver's factor (NA when
  // the solver keeps no factor).
  virtual double log_determinant() const { return NA_REAL; }
};

// Solutions of A(lambda) = lambda L + diag(d) at the lambdas of a path whose
// d stays fixed, all from one factor of M = lambda0 L + diag(d)
// (sparse-shifted.cpp): one Lanczos process per right-hand side serves
// every lambda. Solutions and quadratic forms are kept by right-hand side
// (found again by a fingerprint of its entries), so that the later lambdas
// of the path take theirs without new work.
class ShiftedSolves {
 public:
  // `factor` set up at (lambda0, d), and kept so while this lives; the
  // Lanczos bases kept for solutions hold at most max_basis vectors.
  ShiftedSolves(const SpMat& L, LinearSolver& factor, const Vec& d, double lambda0,
                std::vector<double> lambdas, int max_iterations, double max_basis);
  // The position of lambda among the lambdas, -1 when not there.
  int index_of(double lambda) const;
  const Vec& d() const { return d_; }
  // X = A(lambdas[j])^-1 B, each column to a relative residual tol; false
  // when the iterations do not reach it.
  bool solve(int j, const Mat& B, Mat& X, double tol);
  // q_c = b_c' A(lambdas[j])^-1 b_c, each to a relative step of tol.
  bool quadratic_forms(int j, const Mat& B, Vec& q, double tol);
  long iterations() const { return iterations_; }

 private:
  // One right-hand side's Lanczos process from lambda `first` on: its
  // tridiagonal T (diagonal alpha, off-diagonal off), beta1 = |M^-1 b|_M,
  // and the basis (for solutions) or the quadratic forms at each lambda.
  struct Krylov {
    uint64_t key = 0;
    double tol = 0;
    int first = 0;
    double beta1 = 0;
    std::vector<double> alpha, off, q;
    std::vector<Vec> basis;
  };
  bool run(int j0, const Mat& B, double tol, bool vectors, std::vector<Krylov>& out);
  bool find_runs(int j, const Mat& B, double tol, bool vectors, std::vector<Krylov>& store,
                 std::vector<size_t>& at);
  void solution(const Krylov& e, int j, Vec& x) const;

  const SpMat& L_;
  LinearSolver& factor_;
  const Vec d_;
  const double lambda0_;
  const std::vector<double> lambdas_;
  const int max_iterations_;
  const double max_basis_;
  double basis_ = 0;
  std::vector<Krylov> solved_, forms_;
  long iterations_ = 0;
};

// The penalised system of the intercepts: lambda L + diag(d) with d the
// node weights plus the ridge, its singularity test, and its solver.
//
// With the automatic choice and a factorisation, a system whose diagonal
// dominates (small lambda, large weights) is solved instead by the conjugate
// gradient with the diagonal preconditioner when the bound on its iterations
// makes that the cheaper (see set()): along a path the factorisation is then
// skipped where it does not pay.
class PenalisedSystem {
 public:
  PenalisedSystem(const SpMat& L, const Controls& c);
  // A = lambda L + diag(d), factorised for a direct solver (unless the
  // conjugate gradient is the cheaper for `solves` solves with this A, of
  // which `forms` only need the quadratic form b' A^-1 b).
  void set(double lambda, const Vec& d, int solves = 1, int forms = 0);
  void solve(const Vec& b, Vec& x);
  void solve_block(const Mat& B, Mat& X);
  void set_cg_tolerance(double tol);
  // The lambdas that the caller will set, in this order, with one d (a
  // least-squares path at fixed weights): a run of them close together may
  // then be solved from one factorisation (ShiftedSolves), where the
  // automatic choice finds that cheaper than a factorisation at each.
  void plan(std::vector<double> lambdas) { plan_ = std::move(lambdas); }
  // Every system set up from now on factorised, neither solved by the
  // diagonal conjugate gradient nor in a run of lambdas: for a caller that
  // needs each system's factor anyway (its exact trace).
  void factorise_every_system() { factorise_every_ = true; }
  // b_c' A^-1 b_c for the columns of B when the system set up last gives
  // them without solving for B (a lambda of such a run); false otherwise.
  bool quadratic_forms(const Mat& B, Vec& q);
  bool gives_forms() const { return window_at_ >= 0; }
  // X and q as LinearSolver::solve_forms() on the system set up last (not a
  // run's lambda); false where its solver has no cheaper way than
  // solve_block().
  bool solve_forms(const Mat& B, Mat& X, Vec& q);
  SolverKind solver() const { return kind_; }
  // whether the system set up last is solved iteratively
  bool iterative() const { return kind_ == SolverKind::cg || use_cg_ || window_at_ >= 0; }
  double factor_nnz() const { return solver_->factor_nnz(); }
  // the analysis of the whole graph behind the solver (none when a ball's
  // verdict or solver = "cg" decided)
  const std::shared_ptr<const SolverAnalysis>& analysis() const { return analysis_; }
  long cg_iterations() const {
    return solver_->iterations() + (diagonal_cg_ ? diagonal_cg_->iterations() : 0) +
           window_iterations_ + (window_ ? window_->iterations() : 0);
  }
  // NA when the system set up last went to the conjugate gradient
  double log_determinant() const {
    return use_cg_ || window_at_ >= 0 ? NA_REAL : solver_->log_determinant();
  }
  // tr(A^-1 diag(D)) for the system set up last, exact through its factor
  // (the lambda is factorised first where a conjugate gradient or a run of
  // lambdas took it); false where the system has no factor.
  bool factor_trace(const Vec& D, double& out);
  // The connected components of L: each node's component (named by one of
  // its nodes), and the sum of the |row sums| of L over its rows.
  int component(int node) const { return component_[node]; }
  double component_row_sums(int comp) const { return row_sums_[comp]; }
  // tr(A^-1 (dlambda L + diag(dd))) for the system set up last (NA where it
  // went to the conjugate gradient or its solver does not factorise).
  double log_determinant_derivative(double dlambda, const Vec& dd) {
    double out = NA_REAL;
    if (use_cg_ || window_at_ >= 0 || !solver_->log_determinant_derivative(dlambda, dd, out))
      return NA_REAL;
    return out;
  }

 private:
  bool open_window(double lambda, const Vec& d, int solves, int forms, double cg_work);
  bool open_forms_window();
  template <class Rhs>
  bool window_solve(const Rhs& B, Mat& X);
  void close_window();
  void leave_window();
  void find_null_components();
  void check_singular(double lambda, const Vec& d) const;
  double diagonal_cg_work(double lambda, const Vec& d, int solves, double& iterations) const;
  void factorise_instead();
  void run_solver(const std::function<void(LinearSolver&)>& run);

  const SpMat& L_;
  const Controls c_;
  std::vector<int> component_;
  std::vector<char> null_part_;
  std::vector<double> row_sums_;  // by component: the sum of its rows' |sums|
  SolverKind kind_;
  std::shared_ptr<const SolverAnalysis> analysis_;
  std::unique_ptr<LinearSolver> solver_;
  // the diagonally preconditioned conjugate gradient beside a factorisation
  std::unique_ptr<LinearSolver> diagonal_cg_;
  bool use_cg_ = false;
  bool may_switch_ = false;
  bool factorise_every_ = false;
  double factor_work_ = 0, solve_work_ = 0, iteration_work_ = 0;
  double lambda_ = 0;
  Vec d_;
  double tol_;                            // the conjugate gradients' tolerance now
  std::vector<double> plan_;
  Vec plan_d_;                            // and for this d, the diagonal CG's work at
  std::vector<double> plan_cg_work_;      // each (NaN: not yet known; infinite where
                                          // it is not cheaper than a factorisation)
  std::unique_ptr<ShiftedSolves> window_;
  int window_at_ = -1;                    // the lambda of window_ set up last, -1: none
  bool forms_only_ = false;               // window_ gives quadratic forms only (on diag(d))
  std::unique_ptr<LinearSolver> diagonal_;
  long window_iterations_ = 0;            // of the windows closed
};

[[noreturn]] void singular_system();

// ---------------------------------------------------------------------------
// sparse-supernodal.cpp: a supernodal Cholesky factor A = R R' of a
// symmetric positive definite matrix with a fixed pattern (symbolic analysis
// once, multifrontal numeric factorisations with dense kernels).

class SupernodalFactor {
 public:
  // The symbolic factorisation: the supernodes and their row structure, the
  // maps that assemble A and the children's updates. It depends on the
  // pattern alone, so the factors of one pattern share it.
  struct Structure {
    int ns = 0;                       // supernodes
    std::vector<int> first;           // first column of each (and n at the end)
    std::vector<int> ncol;            // columns of each
    std::vector<int> sparent;         // parent supernode, -1 for a root
    std::vector<size_t> rp;           // the rows of each: rows[rp[s] .. rp[s + 1])
    std::vector<int> rows;
    std::vector<size_t> lp;           // where each one's rows x columns block starts in the values
    std::vector<size_t> ap;           // A's entries of each: assemble_*[ap[s] .. ap[s + 1])
    std::vector<int> assemble_from;   // their positions among U's entries
    std::vector<std::ptrdiff_t> assemble_to;  // their positions in the front
    std::vector<size_t> up;           // update rows of each: update_rows[up[s] .. up[s + 1])
    std::vector<int> update_rows;     // their positions among the parent's rows
    std::vector<int> diag;            // position of A_jj among U's entries
    size_t max_front = 0;             // entries of the largest front
    int max_rows = 0;                 // rows of the largest supernode
  };
  // The structure of the pattern of U (the upper triangle of A by columns
  // with every diagonal entry present) from its elimination tree and column
  // counts below the diagonal (a complete Symbolic's), the columns in a
  // postorder of the tree: every subtree a range of consecutive columns.
  static std::shared_ptr<const Structure> analyse(const SpMat& U, const std::vector<int>& parent,
                                                  const std::vector<int>& count);
  explicit SupernodalFactor(std::shared_ptr<const Structure> structure);
  // The numeric factorisation from values in the order of U's entries; false
  // when A is not positive definite to working precision (a pivot R_jj^2 at
  // most 64 eps A_jj, or not finite).
  bool factorise(const double* values);
  // The derivative of log det A along a change dA of A (dvalues, in the
  // order of U's entries), tr(A^-1 dA), for the A factorised last: the
  // derivatives of the fronts' factorisations taken through the factor as
  // it stands, front by front (NaN where it is not finite).
  double log_determinant_derivative(const double* dvalues) const;
  // X = A^-1 X for `width` (1 or 4) right-hand sides whose rows lie side by
  // side: entry (i, c) at X[i * width + c], rows in the factor's order.
  void solve(double* X, int width) const;
  // X = R^-1 X, the forward half of solve() (A = R R' in the factor's
  // order): a column's squared norm is then b' A^-1 b.
  void forward(double* X, int width) const;
  double log_determinant() const;

 private:
  void sweep(double* X, int width, bool backward) const;
  std::shared_ptr<const Structure> s_;
  std::vector<double> values_;       // the factor, a dense block per supernode (what
                                     // lies above the diagonal of its leading columns unused)
};

// ---------------------------------------------------------------------------
// sparse-multigrid.cpp: an aggregation multigrid V-cycle for the conjugate
// gradient on lambda L + diag(d).

// y = A x for a symmetric A stored in full.
void symmetric_times(const SpMat& A, const Vec& x, Vec& y);

class Multigrid {
 public:
  // The aggregates and coarse penalties of L (kept by reference), down to a
  // level of at most `coarsest` nodes or `max_levels` levels. Where the
  // coarse levels fill in (random graphs without geometry) and their
  // non-zeros would pass `max_complexity` times those of L, the building
  // stops and abandoned() says so: the hierarchy is then not to be used.
  explicit Multigrid(const SpMat& L,
                     double max_complexity = std::numeric_limits<double>::infinity(),
                     int coarsest = 400, int max_levels = 25);
  ~Multigrid();
  Multigrid(const Multigrid&) = delete;
  Multigrid& operator=(const Multigrid&) = delete;
  // The matrices of every level for A = lambda L + diag(d).
  void set(double lambda, const Vec& d);
  // z = B r, B the V-cycle's approximation of A^-1.
  void apply(const Vec& r, Vec& z);
  int levels() const;
  bool abandoned() const { return abandoned_; }
  // Non-zeros of all levels' matrices over those of the finest.
  double complexity() const;

 private:
  struct Level;
  void cycle(size_t k);
  void factorise_coarsest();
  std::vector<std::unique_ptr<Level>> levels_;
  bool abandoned_ = false;
  Eigen::SimplicialLDLT<SpMat, Eigen::Lower, Eigen::AMDOrdering<int>> coarse_;
};

// ---------------------------------------------------------------------------
// sparse-models.cpp: the families, the least-squares step, the Newton fit
// and the degrees of freedom.

// Working weights and responses of a family at the linear predictor, its
// log-likelihood, and what the Newton loop prints and tests.
class Family {
 public:
  virtual ~Family() = default;
  // w_i and z_i at eta (one per observation; w_i = 0 drops observation i
  // from the step, whatever z_i).
  virtual void working(const Vec& eta, Vec& w, Vec& z) = 0;
  // Unpenalised log-likelihood at eta.
  virtual double loglik(const Vec& eta) const = 0;
  // The value on the progress line after working(eta) (the log-likelihood
  // unless the family says otherwise).
  virtual double progress_value(const Vec& eta) const { return loglik(eta); }
  // A stop test of the family's own after working(); true ends the fit with
  // status 3.
  virtual bool stop() const { return false; }
  // Least squares: one step from any start is the fit.
  virtual bool closed_form() const { return false; }
  // An order of the observations in which the family's sums run through
  // memory in sequence (empty: any order); the fit is the same in every
  // order.
  virtual std::vector<int> preferred_order() const { return {}; }
  // Families with an exact Hessian-vector product take truncated Newton
  // steps (the working weights precondition a conjugate gradient on the
  // exact system) with a line search, instead of reweighted least squares.
  virtual bool exact_hessian() const { return false; }
  // At the latest working(): the gradient of the log-likelihood in eta, and
  // the product of its negative Hessian with x.
  virtual const Vec& gradient() const;
  virtual void hessian_times(const Vec& x, Vec& out) const;
  virtual const char* line_start() const { return "Finish iteration "; }
  virtual const char* line_middle() const { return " with loglikelihood "; }
};

// The family named in data.family, checking its response; the one place
// that compares family names.
std::unique_ptr<Family> make_family(const Data& data, const Controls& c);

// One weighted, penalised least-squares step on node aggregates.
class LeastSquaresStep {
 public:
  LeastSquaresStep(PenalisedSystem& sys, const Data& data);
  // Minimises sum_i w_i (z_i - offset_i - alpha[node_i] - x_i' beta)^2
  // + lambda alpha' L alpha + alpha' diag(ridge) alpha.
  void operator()(double lambda, const Vec& w, const Vec& z, Vec& alpha, Vec& beta);
  // The same system, M = [Z X]' W [Z X] + blockdiag(lambda L + diag(ridge), 0),
  // for any right-hand side: prepare() sets it up at the weights w, solve()
  // gives (ua, ub) = M^-1 (ra, rb); u0 (the intercepts' part A^-1 ra) holds
  // the starting guess of an iterative solve and is updated.
  // With `ra` given, prepare() also solves A u0 = ra (u0 holding the
  // starting guess) in one block with the covariates' columns.
  void prepare(double lambda, const Vec& w, const Vec* ra = nullptr, Vec* u0 = nullptr);
  void solve(const Vec& ra, const Vec& rb, Vec& u0, Vec& ua, Vec& ub);
  // The rest of solve() once u0 = A^-1 ra is known.
  void finish(const Vec& rb, const Vec& u0, Vec& ua, Vec& ub);
  // Forgets the warm starts of the iterative solver, and the system set up.
  void reset();
  // Forgets the system set up (another user of the penalised system has set
  // its own).
  void forget_system() { prepared_ = false; }
  // Whether the system set up by the latest prepare() (at lambda0 with node
  // weights d0) is within a factor `ratio` of the one at (lambda, w) in every
  // direction of the intercepts, by the bound max(lambda / lambda0, d / d0)
  // over min(...) of those ratios and 1: it then still preconditions a
  // system at (lambda, w) well.
  bool close_to(double lambda, const Vec& w, double ratio) const;
  // A rank-one change of the prepared system, M - g g' / c0 applied as
  // M^-1 r + u (u' r) / c with u = M^-1 g (c = 0: none); prepare() clears it.
  struct RankOne {
    Vec ua, ub;
    double c = 0;
  } rank_one;
  // Relative residual at which an iterative solver stops.
  void set_tolerance(double tol) { sys_.set_cg_tolerance(tol); }
  // Sets a tolerance while it lives and `restore` when it goes, however the
  // caller ends.
  class Tolerance {
   public:
    Tolerance(LeastSquaresStep& s, double tol, double restore) : s_(s), restore_(restore) {
      s_.set_tolerance(tol);
    }
    ~Tolerance() { s_.set_tolerance(restore_); }
    Tolerance(const Tolerance&) = delete;
    Tolerance& operator=(const Tolerance&) = delete;

   private:
    LeastSquaresStep& s_;
    double restore_;
  };
  // Whether the system set up last is solved iteratively.
  bool iterative() const { return sys_.iterative(); }
  // Solves expected with each system set up beyond the step's own 1 + p
  // (degrees of freedom, an outer conjugate gradient): they weigh in the
  // penalised system's choice between factorising and iterating.
  int extra_solves = 0;
  // How many of those only need b' A^-1 b (the probes).
  int extra_forms = 0;
  // Whether the latest prepare() was at lambda with the system's diagonal
  // d (node weights plus ridge), and what it left: C = Z'WX and U = A^-1 C.
  bool prepared_at(double lambda, const Vec& d) const {
    return prepared_ && lambda == lambda_ && d.size() == d_.size() && d == d_;
  }
  const Mat& C() const { return C_; }
  const Mat& U() const { return U_; }
  // Right-hand sides B that the next prepare() solves in the same block as
  // its own columns (one pass of the conjugate gradient serves them all), X0
  // their starting guesses: the degrees of freedom's first probe, when the
  // weights of the fit's last system are known before the fit.
  void solve_alongside(Mat B, Mat X0);
  // Whether the system set up last solved exactly B alongside its own
  // columns; X is then the solution.
  bool solved_alongside(const Mat& B, Mat& X) const;

 private:
  PenalisedSystem& sys_;
  const Data& data_;
  Vec u0_;
  Mat U_, C_;
  Mat side_b_, side_x_;     // pending right-hand sides and guesses, then solved ones
  bool side_solved_ = false;
  bool prepared_ = false;  // whether lambda_ and d_ describe the system set up
  double lambda_ = 0;
  Vec d_;
  arma::mat G_;  // Cholesky factor (upper) of the covariates' system
};

// Coefficients of a sparse fit: node intercepts and covariate effects.
struct Coefs {
  Vec alpha;
  Vec beta;
};

// eta = alpha[node] + X beta + offset.
void linear_predictor(const Data& data, const Coefs& th, Vec& eta);

struct FitResult {
  int iterations = 0;
  int status = 0;   // 0 converged, 1 not converged, 3 monotone likelihood
  // a reweighted least-squares fit: the working weights of the last step's
  // system (at the previous iterate), which the step still holds
  Vec step_w;
};

// Newton fit at lambda from th (reweighted least squares, or truncated
// Newton for a family with an exact Hessian); on return w holds the working
// weights at th.
FitResult newton_fit(Family& family, LeastSquaresStep& step, const Data& data, double lambda,
                     const Controls& c, Coefs& th, Vec& w);

// The random signs of the degrees of freedom's probes, drawn from a seed for
// one set of weighted nodes and kept: along a path every lambda takes the
// same probes, drawn once.
class ProbeSigns {
 public:
  // Probes r .. r + k - 1 (root[j] times the sign at each weighted node j,
  // zero elsewhere) as the columns of B (m rows), the same as drawn in
  // order from a generator seeded with `seed`.
  void fill(const std::vector<int>& weighted, const Vec& root, unsigned seed, int r, int k,
            Mat& B);

 private:
  std::vector<int> weighted_;
  unsigned seed_ = 0;
  std::mt19937 gen_;
  std::vector<unsigned char> positive_;  // probe by probe, one per weighted node
  int drawn_ = 0;
};

// Effective degrees of freedom at the working weights w (one per observation).
// `probes` holds the probes' solutions of the previous call (a path's
// previous lambda), the starting guesses of an iterative solver, and is
// updated; `signs` keeps the probes drawn; `used` says how many solves the
// call took (unit vectors or probes) and `estimated` how many random probes
// the value is the estimate of (0: exact). Where the trace is a probe
// estimate and `step_w` is given (the weights of the system the step holds,
// within the fit's tolerance of w), everything is taken at step_w instead,
// without setting the system up again.
double effective_df(LeastSquaresStep& step, PenalisedSystem& sys, const Data& data,
                    double lambda, const Vec& w, const Controls& c, Mat& probes,
                    ProbeSigns& signs, int* used = nullptr, const Vec* step_w = nullptr,
                    int* estimated = nullptr);

// Whether effective_df() takes the intercepts' trace exactly through the
// factor of the system (factorised, of at most `df_factor_max` nodes): the
// system at each fit is then factorised, and no probes are solved.
bool df_through_factor(const PenalisedSystem& sys, const Data& data, const Controls& c);

// The first probe that effective_df() takes at lambda and the working
// weights w, as the column of B; false (B empty) where it takes none (an
// exact trace).
bool first_df_probe(const Data& data, double lambda, const Vec& w, const PenalisedSystem& sys,
                    const Controls& c, ProbeSigns& signs, Mat& B);

// ---------------------------------------------------------------------------
// sparse-cox.cpp: the Cox partial likelihood over observations.

// y: (time, status), (start, stop, status) or (start, stop, status, stratum)
// columns, status 1 = event, start -Inf for none; weights: case weights, an
// observation of weight 0 takes no part. Checks y.
class CoxPartial {
 public:
  CoxPartial(const Mat& y, const Vec& weights, Ties ties);
  // Log partial likelihood at eta; with grad / diag also its gradient and the
  // diagonal of its negative Hessian, and the state that hessian_times() uses.
  double evaluate(const Vec& eta, Vec& grad, Vec& diag);
  double loglik(const Vec& eta) const;
  // out = (negative Hessian at the latest evaluate()) x.
  void hessian_times(const Vec& x, Vec& out) const;
  // The observations by stratum and, within it, by the end of their time at
  // risk, latest first (the order of the sweeps); those of weight 0 last.
  std::vector<int> sweep_order() const;

 private:
  // The sums at one linear predictor.
  struct State {
    Vec e;
    std::vector<double> shift, N, E, a, b, al, be, ga;
  };
  double compute(const Vec& eta, State& st) const;
  void at_risk_sums(const Vec& u, std::vector<double>& out) const;
  double window(const std::vector<double>& P, int s, int lo, int hi) const;
  void prefix(const std::vector<double>& f, std::vector<double>& P) const;
  void hessian_diagonal(Vec& h) const;
  std::vector<int> by_time_descending(const std::vector<int>& key) const;

  int n_;
  Ties ties_;
  const Vec v_;
  bool counting_ = false;
  std::vector<char> event_;
  std::vector<int> stratum_, lo_, hin_, kdeath_, members_, kb_, ob_, ins_, rem_, pos_, risk_end_;
  std::vector<double> tau_, W_;
  std::vector<int> dcount_, dobs_, dstart_;
  // the latest evaluate(), and the latest loglik() elsewhere (a line search's
  // trial, which the next evaluate() at the accepted point takes over)
  State st_;
  Vec eta_;
  double ll_ = 0;
  mutable State trial_;
  mutable Vec trial_eta_;
  mutable double trial_ll_ = 0;
  Vec ra_;
  std::vector<double> Pa_;
};

}  // namespace sparse_engine

#endif
