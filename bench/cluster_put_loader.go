// Closed-loop put loader for a replicated store: N clients, each with its own connection, send one
// write at a time for a fixed time and record every latency. The same loop drives an etcd cluster
// (clientv3 puts) and a Tavri node (native-protocol inserts: a 4-byte little-endian length, then
// the JSON request), so both sides are measured by one program.
//
// Output, one line per run: RESULT <target> <clients> <writes/s> <p50 ms> <p99 ms> <errors>
//
// With -leader-only the etcd clients are given only the endpoint of the member that leads (asked of
// the members given), as the Tavri clients are given only the leader's address: a put sent to a
// follower would be forwarded to the leader and measure the forwarding too.
//
// Built by bench/cluster_compare.sh with GO111MODULE=off and GOPATH at Debian's gocode tree.
package main

import (
	"context"
	"encoding/binary"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sort"
	"strings"
	"sync"
	"time"

	"go.etcd.io/etcd/clientv3"
)

type putter interface {
	put(i int) error
	close()
}

type etcdPutter struct {
	cli *clientv3.Client
	id  int
	val string
}

func (p *etcdPutter) put(i int) error {
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	_, err := p.cli.Put(ctx, fmt.Sprintf("k-%d-%d", p.id, i), p.val)
	return err
}

func (p *etcdPutter) close() { p.cli.Close() }

type tavriPutter struct {
	conn net.Conn
	id   int
	val  string
	buf  []byte
}

func (p *tavriPutter) put(i int) error {
	req, _ := json.Marshal(map[string]interface{}{
		"cmd": "insert", "collection": "bench",
		"doc": map[string]interface{}{"k": fmt.Sprintf("k-%d-%d", p.id, i), "v": p.val},
	})
	frame := make([]byte, 4+len(req))
	binary.LittleEndian.PutUint32(frame, uint32(len(req)))
	copy(frame[4:], req)
	p.conn.SetDeadline(time.Now().Add(10 * time.Second))
	if _, err := p.conn.Write(frame); err != nil {
		return err
	}
	var head [4]byte
	if _, err := io.ReadFull(p.conn, head[:]); err != nil {
		return err
	}
	n := binary.LittleEndian.Uint32(head[:])
	if cap(p.buf) < int(n) {
		p.buf = make([]byte, n)
	}
	body := p.buf[:n]
	if _, err := io.ReadFull(p.conn, body); err != nil {
		return err
	}
	if !strings.HasPrefix(string(body), `{"ok":true`) {
		return fmt.Errorf("refused: %s", body)
	}
	return nil
}

func (p *tavriPutter) close() { p.conn.Close() }

// The endpoint of the member that every member it asks names as the leader.
func etcdLeader(eps []string) (string, error) {
	cli, err := clientv3.New(clientv3.Config{Endpoints: eps, DialTimeout: 5 * time.Second})
	if err != nil {
		return "", err
	}
	defer cli.Close()
	for _, ep := range eps {
		ctx, cancel := context.WithTimeout(context.Background(), 5*time.Second)
		st, err := cli.Status(ctx, ep)
		cancel()
		if err == nil && st.Header != nil && st.Leader != 0 && st.Leader == st.Header.MemberId {
			return ep, nil
		}
	}
	return "", fmt.Errorf("no member of %v leads", eps)
}

func main() {
	target := flag.String("target", "etcd", "etcd or tavri")
	endpoints := flag.String("endpoints", "127.0.0.1:2379", "comma-separated endpoints (tavri: the leader's client address)")
	clients := flag.Int("clients", 1, "concurrent clients")
	seconds := flag.Float64("seconds", 5, "measured seconds")
	size := flag.Int("value", 100, "value bytes")
	leaderOnly := flag.Bool("leader-only", false, "etcd: drive only the member that leads")
	trace := flag.String("trace", "", "a file to write each acknowledged put to: ms since the start, then its latency in µs (after a first line: # begin <Unix ms>)")
	flag.Parse()

	val := strings.Repeat("x", *size)
	eps := strings.Split(*endpoints, ",")
	if *target == "etcd" && *leaderOnly {
		ep, err := etcdLeader(eps)
		if err != nil {
			fmt.Fprintln(os.Stderr, "etcd leader:", err)
			os.Exit(1)
		}
		eps = []string{ep}
	}
	putters := make([]putter, *clients)
	for c := range putters {
		switch *target {
		case "etcd":
			cli, err := clientv3.New(clientv3.Config{Endpoints: eps, DialTimeout: 5 * time.Second})
			if err != nil {
				fmt.Fprintln(os.Stderr, "etcd client:", err)
				os.Exit(1)
			}
			putters[c] = &etcdPutter{cli: cli, id: c, val: val}
		case "tavri":
			conn, err := net.DialTimeout("tcp", eps[c%len(eps)], 5*time.Second)
			if err != nil {
				fmt.Fprintln(os.Stderr, "tavri connect:", err)
				os.Exit(1)
			}
			putters[c] = &tavriPutter{conn: conn, id: c, val: val}
		default:
			fmt.Fprintln(os.Stderr, "unknown target", *target)
			os.Exit(2)
		}
	}
	// One warm-up put per client, outside the measurement.
	for c, p := range putters {
		if err := p.put(-1); err != nil {
			fmt.Fprintf(os.Stderr, "warm-up put of client %d: %v\n", c, err)
			os.Exit(1)
		}
	}

	lat := make([][]time.Duration, *clients)
	at := make([][]time.Duration, *clients)
	errs := make([]int, *clients)
	deadline := time.Now().Add(time.Duration(*seconds * float64(time.Second)))
	var wg sync.WaitGroup
	begin := time.Now()
	for c := range putters {
		wg.Add(1)
		go func(c int) {
			defer wg.Done()
			for i := 0; time.Now().Before(deadline); i++ {
				t := time.Now()
				if err := putters[c].put(i); err != nil {
					errs[c]++
					continue
				}
				lat[c] = append(lat[c], time.Since(t))
				at[c] = append(at[c], t.Sub(begin))
			}
		}(c)
	}
	wg.Wait()
	elapsed := time.Since(begin).Seconds()
	if *trace != "" {
		var b strings.Builder
		// The start in Unix milliseconds, so that the times can be set beside a tracer's clock.
		fmt.Fprintf(&b, "# begin %.3f\n", float64(begin.UnixMicro())/1000)
		for c := range lat {
			for i := range lat[c] {
				fmt.Fprintf(&b, "%.3f %d\n", float64(at[c][i].Microseconds())/1000, lat[c][i].Microseconds())
			}
		}
		if err := os.WriteFile(*trace, []byte(b.String()), 0o644); err != nil {
			fmt.Fprintln(os.Stderr, "trace:", err)
		}
	}
	var all []time.Duration
	nerr := 0
	for c := range lat {
		all = append(all, lat[c]...)
		nerr += errs[c]
		putters[c].close()
	}
	if len(all) == 0 {
		fmt.Printf("RESULT %s %d 0 - - %d\n", *target, *clients, nerr)
		return
	}
	sort.Slice(all, func(i, j int) bool { return all[i] < all[j] })
	pct := func(p float64) float64 {
		i := int(p * float64(len(all)-1))
		return float64(all[i].Microseconds()) / 1000
	}
	fmt.Printf("RESULT %s %d %.0f %.2f %.2f %d\n", *target, *clients, float64(len(all))/elapsed, pct(0.50), pct(0.99), nerr)
}
