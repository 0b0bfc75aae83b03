// sparse-session.cpp: the fitting problem of one call (data, family,
// penalised system, least-squares step) and the entry points of the sparse
// engine.

#include "sparse.h"
#include "sparse-parallel.h"

#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

namespace sparse_engine {
namespace {

// Everything a lambda path needs, built once: the penalty analysed, the
// family's fixed parts (for Cox the sorted times) and the warm starts of the
// solver.
// The data with its observations in the order the family prefers (Cox: the
// order of its risk-set sweeps, so that they run through memory in
// sequence); the fit does not depend on the order.
Data in_preferred_order(Data d, const Controls& c) {
  const std::vector<int> order = make_family(d, c)->preferred_order();
  bool identity = true;
  for (size_t i = 0; i < order.size(); ++i) identity = identity && order[i] == static_cast<int>(i);
  if (order.empty() || identity) return d;
  const int n = d.nobs;
  Mat y(n, d.y.cols()), x(n, d.p);
  Vec w(n), off(n);
  std::vector<int> node(n);
  const MapMat X = d.X();
  for (int i = 0; i < n; ++i) {
    const int j = order[i];
    y.row(i) = d.y.row(j);
    if (d.p > 0) x.row(i) = X.row(j);
    w[i] = d.weights[j];
    off[i] = d.offset[j];
    node[i] = d.node[j];
  }
  d.y.swap(y);
  d.x_rows.swap(x);
  d.x = d.x_rows.data();
  d.weights.swap(w);
  d.offset.swap(off);
  d.node.swap(node);
  return d;
}

// The data in the family's order, with its observations grouped by node.
Data prepared(Data d, const Controls& c) {
  Data out = in_preferred_order(std::move(d), c);
  parallel::group_by_node(out);
  return out;
}

class FittingProblem {
 public:
  FittingProblem(Data data, const Controls& c)
      : data_(prepared(std::move(data), c)),
        c_(c),
        family_(make_family(data_, c_)),
        sys_(data_.L, c_),
        step_(sys_, data_) {}

  const Data& data() const { return data_; }
  const PenalisedSystem& system() const { return sys_; }

  // The lambdas of the path, for a family whose working weights, and so the
  // penalised system's diagonal, do not change along it. Where the degrees
  // of freedom go through the factor of each lambda's one system, that
  // system is factorised at once instead: neither a run of lambdas from one
  // factorisation nor the diagonal conjugate gradient would save any.
  void plan(const std::vector<double>& lambdas) {
    if (!family_->closed_form()) return;
    if (c_.df && df_through_factor(sys_, data_, c_)) sys_.factorise_every_system();
    else sys_.plan(lambdas);
  }

  // Fit at lambda from th; on failure a FitFailure leaves th as it was.
  FitResult fit(double lambda, Coefs& th) {
    // the degrees of freedom will solve with the fit's last system as many
    // times as they took probes at the previous lambda
    step_.extra_solves = c_.df ? expected_df_solves_ : 0;
    step_.extra_forms = step_.extra_solves;
    if (c_.df && family_->closed_form()) offer_first_probe(lambda, th);
    Coefs next = th;
    step_w_.resize(0);
    FitResult r = newton_fit(*family_, step_, data_, lambda, c_, next, w_);
    if (!next.alpha.allFinite() || !next.beta.allFinite())
      throw FitFailure("the fitted coefficients are not finite");
    th = std::move(next);
    if (r.status == 0) step_w_.swap(r.step_w);
    return r;
  }

  double loglik(const Coefs& th) {
    Vec eta;
    linear_predictor(data_, th, eta);
    return family_->loglik(eta);
  }

  // The objective the fit at lambda maximises: the log-likelihood less
  // (lambda / 2) alpha' L alpha and the ridge's (1/2) sum ridge alpha^2.
  double penalised_loglik(double lambda, const Coefs& th) {
    const Vec La = data_.L * th.alpha;
    return loglik(th) - 0.5 * lambda * th.alpha.dot(La) -
           0.5 * th.alpha.dot(data_.ridge.cwiseProduct(th.alpha));
  }

  // Degrees of freedom at the working weights of the latest fit's
  // coefficients.
  //
  // A converged reweighted fit's last step was set up at the previous
  // iterate, whose working weights are the fit's to within its tolerance
  // (a relative change below tol, 1e-8 by default). Where the trace is a
  // probe estimate, whose own error is of the order of df_rse, the degrees
  // of freedom are taken at that system, which the step still holds, rather
  // than at a system set up (factorised) again for weights that differ from
  // it by the tolerance. An exact trace is taken at the fit's own weights.
  double df(double lambda, const Coefs& th) {
    Vec eta, z(data_.nobs);
    linear_predictor(data_, th, eta);
    w_.resize(data_.nobs);
    family_->working(eta, w_, z);
    int used = 0;
    const double out = effective_df(step_, sys_, data_, lambda, w_, c_, probes_, signs_, &used,
                                    step_w_.size() == data_.nobs ? &step_w_ : nullptr,
                                    &df_probes_);
    expected_df_solves_ = used;
    return out;
  }
  // the random probes behind the latest df() (0: it was exact)
  int df_probes() const { return df_probes_; }

  // After a failure the solver's warm starts may hold anything.
  void forget_warm_starts() {
    step_.reset();
    probes_.resize(0, 0);
  }

 private:
  const Data data_;
  const Controls c_;
  std::unique_ptr<Family> family_;
  PenalisedSystem sys_;
  LeastSquaresStep step_;
  Vec w_;
  Vec step_w_;                 // the last step's weights after a converged fit (see df())
  Mat probes_;                 // the latest probes' solutions (degrees of freedom)
  ProbeSigns signs_;           // and the probes drawn
  int expected_df_solves_ = 1;
  int df_probes_ = 0;

  // A family whose working weights do not depend on the fit has its last
  // system, and so the degrees of freedom's first probe, known before the
  // fit: the probe is solved in the fit's own block (starting from its
  // solution at the previous lambda), which on an iterative solver costs
  // almost nothing more than the fit.
  void offer_first_probe(double lambda, const Coefs& th) {
    Vec eta, z(data_.nobs);
    linear_predictor(data_, th, eta);
    w_.resize(data_.nobs);
    family_->working(eta, w_, z);
    Mat B;
    if (!first_df_probe(data_, lambda, w_, sys_, c_, signs_, B)) return;
    Mat x0 = probes_.rows() == data_.m && probes_.cols() > 0 ? Mat(probes_.leftCols(1))
                                                              : Mat::Zero(data_.m, 1);
    step_.solve_alongside(std::move(B), std::move(x0));
  }
};

// The start of the fit at lambda along a path: the last good fit, or its
// extrapolation along the path, whichever scores higher on the penalised
// log-likelihood at lambda. The fits lie on a smooth curve in log lambda:
// the polynomial through the latest fits in log lambda (a straight line
// through two, a parabola through three), carried on to lambda, has an error
// of third order in the step, and the Newton iterations begin close to the
// solution. Only fits at consecutive lambdas of one call count, and a failed
// fit breaks the curve.
class PathStart {
 public:
  void record(double lambda, const Coefs& th) {
    if (fits_.size() == 3) {
      fits_.erase(fits_.begin());
      log_lambda_.erase(log_lambda_.begin());
    }
    fits_.push_back(th);
    log_lambda_.push_back(std::log(lambda));
  }
  void broken() {
    fits_.clear();
    log_lambda_.clear();
  }

  Coefs start(FittingProblem& problem, double lambda, const Coefs& good) const {
    if (!(lambda > 0) || fits_.size() < 2) return good;
    for (const double l : log_lambda_)
      if (!std::isfinite(l)) return good;
    const double at_good = problem.penalised_loglik(lambda, good);
    // from the highest degree down: the first that improves on the last fit
    const double x = std::log(lambda);
    for (size_t q = fits_.size(); q >= 2; --q) {
      // Lagrange weights of the latest q fits at x
      const size_t first = fits_.size() - q;
      std::vector<double> weight(q, 1.0);
      bool ok = true;
      for (size_t a = 0; a < q; ++a)
        for (size_t b = 0; b < q; ++b) {
          if (a == b) continue;
          const double gap = log_lambda_[first + a] - log_lambda_[first + b];
          if (gap == 0) ok = false;
          else weight[a] *= (x - log_lambda_[first + b]) / gap;
        }
      if (!ok) continue;
      Coefs guess;
      guess.alpha = weight[0] * fits_[first].alpha;
      guess.beta = weight[0] * fits_[first].beta;
      for (size_t a = 1; a < q; ++a) {
        guess.alpha += weight[a] * fits_[first + a].alpha;
        guess.beta += weight[a] * fits_[first + a].beta;
      }
      if (!guess.alpha.allFinite() || !guess.beta.allFinite()) continue;
      const double value = problem.penalised_loglik(lambda, guess);
      if (std::isfinite(value) && value > at_good) return guess;
    }
    return good;
  }

 private:
  std::vector<Coefs> fits_;
  std::vector<double> log_lambda_;
};

// Subnormal numbers flushed to zero while a path is fitted, the caller's
// floating-point mode restored on exit (an interrupt or error included). At
// small lambda the entries of the sparse factor far from the diagonal decay
// below the smallest normal double, and arithmetic on subnormals is many
// times slower than on normal numbers; values that small are zero to every
// digit the fit reports.
class FlushSubnormals {
 public:
#if defined(__SSE2__)
  FlushSubnormals() : saved_(_mm_getcsr()) {
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
  }
  ~FlushSubnormals() { _mm_setcsr(saved_); }

 private:
  unsigned int saved_;
#endif
};

}  // namespace
}  // namespace sparse_engine

using namespace sparse_engine;

SEXP sparse_fit(SEXP family, SEXP X, SEXP L, SEXP y, SEXP weights, SEXP offset, SEXP node,
                SEXP ridge, SEXP lambda, SEXP theta_init, SEXP control) {
  const Controls c = read_controls(control);
  const parallel::ThreadScope scope(c.threads);
  const std::vector<double> lam = read_lambda(lambda);
  FittingProblem problem(read_data(family, X, L, y, weights, offset, node, ridge), c);
  const int m = problem.data().m, p = problem.data().p;
  problem.plan(lam);
  Coefs good;
  read_start(theta_init, m, p, good.alpha, good.beta);

  const R_xlen_t K = static_cast<R_xlen_t>(lam.size());
  Rcpp::NumericMatrix A_out(m, static_cast<int>(K));
  Rcpp::NumericMatrix B_out(p, static_cast<int>(K));
  Rcpp::IntegerVector it_out(K), status_out(K);
  Rcpp::CharacterVector msg_out(K);
  Rcpp::NumericVector ll_out(K, NA_REAL), df_out(K, NA_REAL);
  Rcpp::IntegerVector probes_out(K, NA_INTEGER);
  PathStart path;
  // only the fits run with subnormals flushed: R's own arithmetic (the
  // allocations above and the results below) keeps its mode
  {
    const FlushSubnormals flush;
    for (R_xlen_t k = 0; k < K; ++k) {
      // One failing lambda gives NA for that fit and the path goes on from the
      // last good fit. Anything else (an interrupt, memory) ends the call.
      Coefs th = path.start(problem, lam[k], good);
      try {
        const FitResult r = problem.fit(lam[k], th);
        it_out[k] = r.iterations;
        status_out[k] = r.status;
        ll_out[k] = problem.loglik(th);
        if (c.df) {
          df_out[k] = problem.df(lam[k], th);
          probes_out[k] = problem.df_probes();
        }
        good = th;
        path.record(lam[k], th);
        std::copy(th.alpha.data(), th.alpha.data() + m, A_out.begin() + k * static_cast<R_xlen_t>(m));
        std::copy(th.beta.data(), th.beta.data() + p, B_out.begin() + k * static_cast<R_xlen_t>(p));
      } catch (const FitFailure& e) {
        problem.forget_warm_starts();
        path.broken();
        it_out[k] = NA_INTEGER;
        status_out[k] = 2;
        msg_out[k] = e.what();
        ll_out[k] = NA_REAL;
        df_out[k] = NA_REAL;
        probes_out[k] = NA_INTEGER;
        std::fill(A_out.begin() + k * static_cast<R_xlen_t>(m),
                  A_out.begin() + (k + 1) * static_cast<R_xlen_t>(m), NA_REAL);
        std::fill(B_out.begin() + k * static_cast<R_xlen_t>(p),
                  B_out.begin() + (k + 1) * static_cast<R_xlen_t>(p), NA_REAL);
      }
    }
  }

  const PenalisedSystem& sys = problem.system();
  const Rcpp::RObject analysis(analysis_result(control, c, sys.analysis()));
  return Rcpp::List::create(
      Rcpp::Named("alpha") = A_out, Rcpp::Named("beta") = B_out,
      Rcpp::Named("iterations") = it_out, Rcpp::Named("status") = status_out,
      Rcpp::Named("message") = msg_out, Rcpp::Named("loglik") = ll_out,
      Rcpp::Named("df") = df_out, Rcpp::Named("df_probes") = probes_out,
      Rcpp::Named("solver") = solver_name(sys.solver()),
      Rcpp::Named("factor_nnz") = sys.factor_nnz(),
      Rcpp::Named("cg_iterations") = static_cast<double>(sys.cg_iterations()),
      Rcpp::Named("threads") = parallel::threads(),
      Rcpp::Named("analysis") = analysis);
}

SEXP sparse_analyse(SEXP L, SEXP max_factor_nnz, SEXP max_factor_flops) {
  Controls c;
  read_limits(max_factor_nnz, max_factor_flops, c);
  SpMat Lsym;
  read_penalty(L, Lsym);
  const SolverChoice choice = choose_solver(Lsym, c);
  return Rcpp::List::create(
      Rcpp::Named("solver") = solver_name(choice.solver),
      Rcpp::Named("factor_nnz") = choice.symbolic.complete || choice.sampled
                                      ? choice.symbolic.factor_nnz : NA_REAL,
      Rcpp::Named("factor_flops") = choice.symbolic.factor_flops,
      Rcpp::Named("sampled") = choice.sampled,
      Rcpp::Named("system_nnz") = static_cast<double>(Lsym.nonZeros()));
}

SEXP sparse_cox_terms(SEXP eta, SEXP y, SEXP weights, SEXP ties, SEXP x) {
  const R_xlen_t n = Rf_xlength(eta);
  const Vec e = read_vector(eta, n, "eta");
  const Mat Y = read_matrix(y, "y", -1);
  if (Y.rows() != n) fail("`y` must have one row per entry of `eta`");
  const Vec v = read_vector(weights, n, "weights");
  for (R_xlen_t i = 0; i < n; ++i)
    if (!(v[i] >= 0) || !std::isfinite(v[i])) fail("`weights` must be finite and non-negative");
  if (!e.allFinite()) fail("`eta` must be finite");
  const Ties t = read_ties(ties, "`ties`");
  const bool with_x = !Rf_isNull(x);
  const Vec xv = with_x ? read_vector(x, n, "x") : Vec();
  // the sums run through memory in sequence with the observations in the
  // order of the sweeps (as in a fit): they are computed in that order and
  // put back
  std::vector<int> order = CoxPartial(Y, v, t).sweep_order();
  Mat Yo(n, Y.cols());
  Vec vo(n), eo(n), xo(with_x ? n : 0);
  for (R_xlen_t i = 0; i < n; ++i) {
    const int j = order[i];
    Yo.row(i) = Y.row(j);
    vo[i] = v[j];
    eo[i] = e[j];
    if (with_x) xo[i] = xv[j];
  }
  CoxPartial terms(Yo, vo, t);
  Vec grad_o, hess_o;
  const double ll = terms.evaluate(eo, grad_o, hess_o);
  Vec grad(n), hess(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    grad[order[i]] = grad_o[i];
    hess[order[i]] = hess_o[i];
  }
  Vec z(n);
  for (R_xlen_t i = 0; i < n; ++i) z[i] = hess[i] > 0 ? e[i] + grad[i] / hess[i] : e[i];
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("grad") = Rcpp::NumericVector(grad.data(), grad.data() + n),
      Rcpp::Named("hess") = Rcpp::NumericVector(hess.data(), hess.data() + n),
      Rcpp::Named("z") = Rcpp::NumericVector(z.data(), z.data() + n),
      Rcpp::Named("loglik") = ll);
  if (with_x) {
    Vec hx_o, hx(n);
    terms.hessian_times(xo, hx_o);
    for (R_xlen_t i = 0; i < n; ++i) hx[order[i]] = hx_o[i];
    out["hx"] = Rcpp::NumericVector(hx.data(), hx.data() + n);
  }
  return out;
}
