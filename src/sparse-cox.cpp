// sparse-cox.cpp: the Cox partial likelihood over observations, with strata,
// counting-process data (start, stop], case weights and Breslow or Efron
// ties: its value, gradient and Hessian diagonal in eta, and products of its
// Hessian with a vector, each in O(n log n) (O(n) for right-censored data)
// after one sort.
//
// Notation. Within a stratum, tau_k are the distinct times of the events
// (status 1, weight > 0); D_k the events at tau_k, d_k their number and W_k
// their summed weights; an observation j is at risk at tau_k when start_j <
// tau_k <= stop_j. With e_j = v_j exp(eta_j - c) (c the largest eta of the
// stratum, which leaves every ratio below unchanged), N_k sums e over the
// observations at risk at tau_k other than D_k, E_k over D_k. Breslow takes
// S_k = N_k + E_k once with weight W_k; Efron takes S_kr = N_k + (1 - r/d_k)
// E_k for r = 0 .. d_k - 1, each with the mean event weight W_k / d_k, as
// coxph() does. Every S is a sum of non-negative terms, never a difference.
//
// The negative Hessian in eta is sum_k sum_r w_kr (diag(q_kr) - q_kr q_kr')
// with q_kr,j = e_j c_krj / S_kr (c = 1 for the others at risk, 1 - r/d_k
// for the events), so its product with x needs, per event time, the sums of
// e x over the others at risk and over the events: the same sweep as N_k.

#include "sparse.h"
#include "sparse-parallel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <sstream>

namespace sparse_engine {

namespace {

// Sums of values at positions 0 .. n-1 that come and go, each internal sum
// recomputed from its two children, so that removing a value never subtracts
// it from a running total (which would leave rounding errors of the largest
// value ever added in the small sums that remain).
class SumTree {
 public:
  explicit SumTree(int n) : size_(1) {
    while (size_ < std::max(n, 1)) size_ *= 2;
    t_.assign(2 * size_, 0.0);
  }
  void set(int pos, double value) {
    int p = pos + size_;
    t_[p] = value;
    for (p /= 2; p >= 1; p /= 2) t_[p] = t_[2 * p] + t_[2 * p + 1];
  }
  // Sum over positions [a, b).
  double sum(int a, int b) const {
    double left = 0.0, right = 0.0;
    for (a += size_, b += size_; a < b; a /= 2, b /= 2) {
      if (a & 1) left += t_[a++];
      if (b & 1) right += t_[--b];
    }
    return left + right;
  }

 private:
  int size_;
  std::vector<double> t_;
};

}  // namespace

CoxPartial::CoxPartial(const Mat& y, const Vec& weights, Ties ties)
    : n_(static_cast<int>(y.rows())), ties_(ties), v_(weights) {
  const int k = static_cast<int>(y.cols());
  if (k < 2 || k > 4)
    fail("`y` must have 2 (time, status), 3 (start, stop, status) or 4 (start, stop, status, "
         "stratum) columns for the cox family");
  const double inf = std::numeric_limits<double>::infinity();
  Vec start = k == 2 ? Vec::Constant(n_, -inf) : Vec(y.col(0));
  const Vec stop = y.col(k == 2 ? 0 : 1), status = y.col(k == 2 ? 1 : 2);
  std::vector<double> strat(n_, 0.0);
  for (int j = 0; j < n_; ++j) {
    if (!std::isfinite(stop[j])) fail("the times in `y` must be finite");
    if (status[j] != 0 && status[j] != 1) fail("the status column of `y` must be 0 or 1");
    if (std::isnan(start[j]) || start[j] == inf || !(start[j] < stop[j]))
      fail("the start times in `y` must be below the stop times (-Inf for none)");
    if (k == 4) {
      strat[j] = y(j, 3);
      if (!std::isfinite(strat[j])) fail("the stratum column of `y` must be finite");
    }
  }
  counting_ = false;
  for (int j = 0; j < n_; ++j)
    if (start[j] != -inf) counting_ = true;
  event_.assign(n_, 0);
  for (int j = 0; j < n_; ++j) event_[j] = status[j] == 1 && v_[j] > 0;

  // strata in order of their codes, and by stop time within them (ties in
  // the order of the observations); observations of weight 0 take no part.
  // The keys are sorted next to their indices, not looked up through them.
  struct Key {
    double stratum, stop;
    int j;
  };
  std::vector<Key> keys;
  for (int j = 0; j < n_; ++j)
    if (v_[j] > 0) keys.push_back({strat[j], stop[j], j});
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return a.stratum < b.stratum ||
           (a.stratum == b.stratum && (a.stop < b.stop || (a.stop == b.stop && a.j < b.j)));
  });
  std::vector<int> order(keys.size());
  for (size_t a = 0; a < keys.size(); ++a) order[a] = keys[a].j;
  std::vector<Key>().swap(keys);
  stratum_.assign(n_, -1);
  lo_.assign(n_, 0);
  hin_.assign(n_, -1);
  kdeath_.assign(n_, -1);
  kb_.push_back(0);
  ob_.push_back(0);
  size_t i = 0;
  while (i < order.size()) {
    size_t e = i;
    while (e < order.size() && strat[order[e]] == strat[order[i]]) ++e;
    const int s = static_cast<int>(kb_.size()) - 1;
    // event times of the stratum, ascending (the observations are in stop order)
    const int k0 = static_cast<int>(tau_.size());
    for (size_t a = i; a < e; ++a) {
      const int j = order[a];
      stratum_[j] = s;
      members_.push_back(j);
      if (event_[j] && (static_cast<int>(tau_.size()) == k0 || tau_.back() != stop[j]))
        tau_.push_back(stop[j]);
    }
    const int k1 = static_cast<int>(tau_.size());
    int q = k0;  // the first event time after the stop time (they ascend)
    for (size_t a = i; a < e; ++a) {
      const int j = order[a];
      const auto first = tau_.begin() + k0, last = tau_.begin() + k1;
      lo_[j] = start[j] == -inf
                   ? k0
                   : static_cast<int>(std::upper_bound(first, last, start[j]) - tau_.begin());
      while (q < k1 && tau_[q] <= stop[j]) ++q;
      const int hi = q - 1;
      if (event_[j]) {
        kdeath_[j] = hi;
        hin_[j] = hi - 1;
      } else {
        hin_[j] = hi;
      }
    }
    kb_.push_back(k1);
    ob_.push_back(static_cast<int>(members_.size()));
    i = e;
  }
  const int K = static_cast<int>(tau_.size());
  W_.assign(K, 0.0);
  dcount_.assign(K, 0);
  std::vector<std::vector<int>> deaths(K);
  for (int j : members_)
    if (kdeath_[j] >= 0) {
      W_[kdeath_[j]] += v_[j];
      ++dcount_[kdeath_[j]];
      deaths[kdeath_[j]].push_back(j);
    }
  dstart_.push_back(0);
  for (int kk = 0; kk < K; ++kk) {
    for (int j : deaths[kk]) dobs_.push_back(j);
    dstart_.push_back(static_cast<int>(dobs_.size()));
  }
  // the members of each stratum by the end of their window of membership
  // (descending), and for counting-process data also by its start
  ins_ = by_time_descending(hin_);
  pos_.assign(n_, -1);
  for (size_t a = 0; a < ins_.size(); ++a) pos_[ins_[a]] = static_cast<int>(a);
  // right-censored data: the members at risk at tau_k are ins_[ob_[s] .. risk_end_[k])
  if (!counting_) {
    risk_end_.assign(K, 0);
    for (size_t s = 0; s + 1 < kb_.size(); ++s) {
      int a = ob_[s];
      for (int kk = kb_[s + 1] - 1; kk >= kb_[s]; --kk) {
        while (a < ob_[s + 1] && hin_[ins_[a]] >= kk) ++a;
        risk_end_[kk] = a;
      }
    }
  }
  if (counting_) rem_ = by_time_descending(lo_);
  ra_ = Vec::Zero(n_);
}

// The members, stratum by stratum, by the event-time index `key` of each
// (within [first - 1, last] of its stratum's times), largest first and ties in
// the order of members_: a counting sort.
std::vector<int> CoxPartial::by_time_descending(const std::vector<int>& key) const {
  std::vector<int> out(members_.size());
  std::vector<int> count;
  for (size_t s = 0; s + 1 < kb_.size(); ++s) {
    const int k1 = kb_[s + 1], width = k1 - kb_[s] + 2;  // keys k1 .. k0 - 1
    count.assign(width, 0);
    for (int a = ob_[s]; a < ob_[s + 1]; ++a) ++count[k1 - key[members_[a]]];
    int at = ob_[s];
    for (int c = 0; c < width; ++c) {
      const int here = count[c];
      count[c] = at;
      at += here;
    }
    for (int a = ob_[s]; a < ob_[s + 1]; ++a) {
      const int j = members_[a];
      out[count[k1 - key[j]]++] = j;
    }
  }
  return out;
}

std::vector<int> CoxPartial::sweep_order() const {
  std::vector<int> out = ins_;
  for (int j = 0; j < n_; ++j)
    if (stratum_[j] < 0) out.push_back(j);
  return out;
}

// out[k] = sum of u over the observations at risk at tau_k other than its
// events, for every event time, by a sweep from the last time down.
void CoxPartial::at_risk_sums(const Vec& u, std::vector<double>& out) const {
  const int S = static_cast<int>(kb_.size()) - 1;
  if (!counting_) {
    // Every window starts at the stratum's first time, so out[k] is a running
    // sum of u over the members in ins_ order, read at risk_end_[k]. The
    // members are cut into blocks of parallel::kBlock: the block sums first,
    // then each block's running sum from the total of the blocks before it
    // (one block: the plain running sum).
    const int threads = parallel::threads();
    using Index = std::ptrdiff_t;
    for (int s = 0; s < S; ++s) {
      const int a0 = ob_[s], k0 = kb_[s], k1 = kb_[s + 1];
      const std::ptrdiff_t len = ob_[s + 1] - a0;
      if (k0 == k1) continue;
      const std::ptrdiff_t nb = parallel::block_count(len);
      std::vector<double> before(nb + 1, 0.0);
      if (nb > 1) {
        parallel::each_block(len, threads, [&](Index b, Index lo, Index hi) {
          double t = 0.0;
          for (Index a = a0 + lo; a < a0 + hi; ++a) t += u[ins_[a]];
          before[b + 1] = t;
        });
        for (Index b = 0; b < nb; ++b) before[b + 1] += before[b];
      }
      parallel::each_block(len, threads, [&](Index b, Index lo, Index hi) {
        // the latest event time whose members reach into this block
        const auto first = risk_end_.begin() + k0, last = risk_end_.begin() + k1;
        const auto reach = std::partition_point(first, last, [&](int e) { return e >= a0 + lo; });
        int k = static_cast<int>(reach - risk_end_.begin()) - 1;
        double run = before[b];
        for (Index a = a0 + lo; a < a0 + hi; ++a) {
          for (; k >= k0 && risk_end_[k] == a; --k) out[k] = run;
          run += u[ins_[a]];
        }
        if (hi == len)
          for (; k >= k0 && risk_end_[k] == a0 + hi; --k) out[k] = run;
      });
    }
    return;
  }
  SumTree tree(static_cast<int>(ins_.size()));
  for (int s = 0; s < S; ++s) {
    size_t p = static_cast<size_t>(ob_[s]), q = static_cast<size_t>(ob_[s]);
    for (int k = kb_[s + 1] - 1; k >= kb_[s]; --k) {
      while (p < static_cast<size_t>(ob_[s + 1]) && hin_[ins_[p]] >= k) {
        const int j = ins_[p++];
        if (lo_[j] <= hin_[j]) tree.set(pos_[j], u[j]);
      }
      while (q < static_cast<size_t>(ob_[s + 1]) && lo_[rem_[q]] > k) tree.set(pos_[rem_[q++]], 0.0);
      out[k] = tree.sum(ob_[s], ob_[s + 1]);
    }
    // clear what is left of the stratum
    for (int a = ob_[s]; a < ob_[s + 1]; ++a) tree.set(a, 0.0);
  }
}

// Sum of f over the event times [lo, hi] of one stratum, from prefix sums
// that restart at each stratum (P[k] sums f from the stratum's first time to
// k); right-censored windows all start at the first time, so no difference
// is taken for them.
double CoxPartial::window(const std::vector<double>& P, int s, int lo, int hi) const {
  if (lo > hi) return 0.0;
  return lo > kb_[s] ? P[hi] - P[lo - 1] : P[hi];
}

void CoxPartial::prefix(const std::vector<double>& f, std::vector<double>& P) const {
  P.resize(f.size());
  for (size_t s = 0; s + 1 < kb_.size(); ++s) {
    double run = 0.0;
    for (int k = kb_[s]; k < kb_[s + 1]; ++k) P[k] = (run += f[k]);
  }
}

// The sums and per-time coefficients at eta, and the log partial likelihood.
double CoxPartial::compute(const Vec& eta, State& st) const {
  const int S = static_cast<int>(kb_.size()) - 1;
  const int K = static_cast<int>(tau_.size());
  st.e = Vec::Zero(n_);
  st.shift.assign(S, 0.0);
  for (std::vector<double>* v : {&st.N, &st.E, &st.a, &st.b, &st.al, &st.be, &st.ga})
    v->assign(K, 0.0);
  for (int s = 0; s < S; ++s) {
    double c = -std::numeric_limits<double>::infinity();
    for (int a = ob_[s]; a < ob_[s + 1]; ++a) c = std::max(c, eta[members_[a]]);
    st.shift[s] = std::isfinite(c) ? c : 0.0;
  }
  const int threads = parallel::threads();
  parallel::for_range(members_.size(), threads, [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
    for (std::ptrdiff_t a = lo; a < hi; ++a) {
      const int j = members_[a];
      st.e[j] = v_[j] * std::exp(eta[j] - st.shift[stratum_[j]]);
    }
  });
  at_risk_sums(st.e, st.N);
  // the event times in blocks, each from the stratum of its first time
  return parallel::sum_range(K, threads, [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
    int s = static_cast<int>(std::upper_bound(kb_.begin(), kb_.end(), lo) - kb_.begin()) - 1;
    double ll = 0.0;
    for (int k = static_cast<int>(lo); k < hi; ++k) {
      while (k >= kb_[s + 1]) ++s;
      double E = 0.0, sum_eta = 0.0;
      for (int a = dstart_[k]; a < dstart_[k + 1]; ++a) {
        const int j = dobs_[a];
        E += st.e[j];
        sum_eta += v_[j] * eta[j];
      }
      st.E[k] = E;
      const double N = st.N[k];
      if (ties_ == Ties::breslow || dcount_[k] == 1) {
        const double Sk = N + E;
        st.a[k] = st.b[k] = W_[k] / Sk;
        st.al[k] = st.be[k] = st.ga[k] = W_[k] / (Sk * Sk);
        ll += sum_eta - W_[k] * (std::log(Sk) + st.shift[s]);
      } else {
        const int d = dcount_[k];
        const double wbar = W_[k] / d;
        double a = 0, b = 0, al = 0, be = 0, ga = 0, logs = 0;
        for (int r = 0; r < d; ++r) {
          const double f = 1.0 - static_cast<double>(r) / d;
          const double Sr = N + f * E;
          a += 1 / Sr;
          b += f / Sr;
          al += 1 / (Sr * Sr);
          be += f / (Sr * Sr);
          ga += f * f / (Sr * Sr);
          logs += std::log(Sr) + st.shift[s];
        }
        st.a[k] = wbar * a;
        st.b[k] = wbar * b;
        st.al[k] = wbar * al;
        st.be[k] = wbar * be;
        st.ga[k] = wbar * ga;
        ll += sum_eta - wbar * logs;
      }
    }
    return ll;
  });
}

namespace {
bool same(const Vec& a, const Vec& b) {
  return a.size() == b.size() && std::equal(a.data(), a.data() + a.size(), b.data());
}
}  // namespace

// A Newton step asks for the value at its start (where evaluate() has just
// been) and at trial points, then evaluate() at the one accepted: each is
// computed once.
double CoxPartial::loglik(const Vec& eta) const {
  if (same(eta, eta_)) return ll_;
  if (!same(eta, trial_eta_)) {
    trial_eta_.resize(0);  // no match while trial_ is being overwritten
    trial_ll_ = compute(eta, trial_);
    trial_eta_ = eta;
  }
  return trial_ll_;
}

double CoxPartial::evaluate(const Vec& eta, Vec& grad, Vec& diag) {
  eta_.resize(0);
  double ll;
  if (same(eta, trial_eta_)) {
    std::swap(st_, trial_);
    ll = trial_ll_;
    trial_eta_.resize(0);
  } else {
    ll = compute(eta, st_);
  }
  const Vec& e = st_.e;
  prefix(st_.a, Pa_);
  grad.resize(n_);
  parallel::for_range(n_, parallel::threads(), [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
    for (std::ptrdiff_t j = lo; j < hi; ++j) {
      const int s = stratum_[j];
      ra_[j] = s < 0 ? 0.0
                     : window(Pa_, s, lo_[j], hin_[j]) +
                           (kdeath_[j] >= 0 ? st_.b[kdeath_[j]] : 0.0);
      grad[j] = (event_[j] ? v_[j] : 0.0) - (e[j] == 0 ? 0.0 : e[j] * ra_[j]);
    }
  });
  hessian_diagonal(diag);
  eta_ = eta;
  ll_ = ll;
  return ll;
}

// The Hessian diagonal, h_j = e_j sum_k sum_r w_kr c_krj (S_kr - c_krj e_j) / S_kr^2.
// For right-censored data every S_kr - e_j is assembled from non-negative
// sums (the observations whose membership ends after j's, the rest of j's
// group, the events), as
//   sum_{k <= h} [alpha_k N_k^(-j) + E_k beta_k] = F_h + O_j A_h + P_h,
// with h the end of j's membership, A and P the prefix sums of alpha_k and
// E_k beta_k, G_l the sum of e over the memberships that end at l and F_h =
// sum_{l < h} G_l A_l, so that an observation that dominates its risk sets
// keeps an accurate, non-negative value. For counting-process data the
// difference is taken and floored at 0.
void CoxPartial::hessian_diagonal(Vec& h) const {
  h.setZero(n_);
  const int S = static_cast<int>(kb_.size()) - 1;
  std::vector<double> death_part(n_, 0.0);
  // events: N_k beta_k + E_k^(-j) gamma_k, E^(-j) the sums before and after j
  std::vector<double> after;
  for (int k = 0; k < static_cast<int>(tau_.size()); ++k) {
    const int a0 = dstart_[k], a1 = dstart_[k + 1];
    after.assign(a1 - a0, 0.0);
    double run = 0.0;
    for (int a = a1; a-- > a0;) {
      after[a - a0] = run;
      run += st_.e[dobs_[a]];
    }
    double before = 0.0;
    for (int a = a0; a < a1; ++a) {
      const int j = dobs_[a];
      death_part[j] = st_.N[k] * st_.be[k] + (before + after[a - a0]) * st_.ga[k];
      before += st_.e[j];
    }
  }
  if (counting_) {
    std::vector<double> Pal;
    prefix(st_.al, Pal);
    for (int j = 0; j < n_; ++j) {
      const int s = stratum_[j];
      if (s < 0 || st_.e[j] == 0) continue;
      const double non_death = window(Pa_, s, lo_[j], hin_[j]) -
                               st_.e[j] * window(Pal, s, lo_[j], hin_[j]);
      h[j] = st_.e[j] * (std::max(0.0, non_death) + (kdeath_[j] >= 0 ? death_part[j] : 0.0));
    }
    return;
  }
  std::vector<double> A, P, eb(st_.E.size());
  prefix(st_.al, A);
  for (size_t k = 0; k < st_.E.size(); ++k) eb[k] = st_.E[k] * st_.be[k];
  prefix(eb, P);
  for (int s = 0; s < S; ++s) {
    // groups of members by the end of their membership, latest first (ins_ order)
    double later = 0.0;  // sum of e over memberships that end after the group
    std::vector<double> G(kb_[s + 1] - kb_[s], 0.0);
    int a = ob_[s];
    while (a < ob_[s + 1]) {
      int b = a;
      while (b < ob_[s + 1] && hin_[ins_[b]] == hin_[ins_[a]]) ++b;
      const int hend = hin_[ins_[a]];
      double group = 0.0;
      for (int c = a; c < b; ++c) group += st_.e[ins_[c]];
      if (hend >= kb_[s]) G[hend - kb_[s]] = group;
      // O_j = later + the rest of the group, the two halves summed apart
      double after = 0.0;
      std::vector<double> rest(b - a);
      for (int c = b; c-- > a;) {
        rest[c - a] = after;
        after += st_.e[ins_[c]];
      }
      double before = 0.0;
      for (int c = a; c < b; ++c) {
        rest[c - a] += before;
        before += st_.e[ins_[c]];
      }
      for (int c = a; c < b; ++c) {
        const int j = ins_[c];
        if (hend >= kb_[s]) h[j] = rest[c - a] + later;  // O_j for now
      }
      later += group;
      a = b;
    }
    // F_h over the stratum's times
    std::vector<double> F(kb_[s + 1] - kb_[s] + 1, 0.0);
    for (int k = kb_[s]; k < kb_[s + 1]; ++k)
      F[k - kb_[s] + 1] = F[k - kb_[s]] + G[k - kb_[s]] * A[k];
    for (int c = ob_[s]; c < ob_[s + 1]; ++c) {
      const int j = ins_[c];
      const int hend = hin_[j];
      double non_death = 0.0;
      if (hend >= kb_[s]) non_death = F[hend - kb_[s]] + h[j] * A[hend] + P[hend];
      h[j] = st_.e[j] * (non_death + (kdeath_[j] >= 0 ? death_part[j] : 0.0));
    }
  }
}

void CoxPartial::hessian_times(const Vec& x, Vec& out) const {
  const int K = static_cast<int>(tau_.size());
  Vec u = st_.e.cwiseProduct(x);
  std::vector<double> Nx(K), Kn(K), Jd(K), PK;
  at_risk_sums(u, Nx);
  const int threads = parallel::threads();
  parallel::for_range(K, threads, [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
    for (std::ptrdiff_t k = lo; k < hi; ++k) {
      double Ex = 0.0;
      for (int a = dstart_[k]; a < dstart_[k + 1]; ++a) Ex += u[dobs_[a]];
      Kn[k] = st_.al[k] * Nx[k] + st_.be[k] * Ex;
      Jd[k] = st_.be[k] * Nx[k] + st_.ga[k] * Ex;
    }
  });
  prefix(Kn, PK);
  out.resize(n_);
  parallel::for_range(n_, threads, [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
    for (std::ptrdiff_t j = lo; j < hi; ++j) {
      const int s = stratum_[j];
      if (s < 0 || st_.e[j] == 0) {
        out[j] = 0.0;
        continue;
      }
      const double cross =
          window(PK, s, lo_[j], hin_[j]) + (kdeath_[j] >= 0 ? Jd[kdeath_[j]] : 0.0);
      out[j] = st_.e[j] * (x[j] * ra_[j] - cross);
    }
  });
}

}  // namespace sparse_engine
